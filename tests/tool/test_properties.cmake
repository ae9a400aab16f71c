# Properties of single tool tests, read by CTest after the discovered tests.
#
# A million damaged blocks decode in well under a second here (a few
# seconds under the sanitizers); work that compared every block with every
# other took past twenty minutes. The timeout lies far between.
set_tests_properties(MillionBlocks.DecodeNamesTheFirstDamagedBlocksAndCountsTheRest PROPERTIES TIMEOUT 120)
