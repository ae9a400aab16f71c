cmake_minimum_required(VERSION 3.25)
# Assembles the page's folder from its sources and the module:
#   cmake -DPAGE=web/page -DMODULE=wdf_module.js -DOUT=DIR -DVERSION=x.y.z -P assemble.cmake
# The worker's code (the module, the page's writers, the worker's loop) is
# one function in wdf-worker.js, which the page turns into a Blob URL: a
# page opened from file:// may start no worker from a file.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(READ ${MODULE} module)
set(worker "// The page's worker: see app.js, startWorker().\nfunction wdfWorkerMain() {\n")
string(APPEND worker "${module}\n")
foreach(part wav.js flac.js worker.js)
  file(READ ${PAGE}/${part} text)
  string(APPEND worker "${text}\n")
endforeach()
string(APPEND worker "}\n")
file(WRITE ${OUT}/wdf-worker.js "${worker}")
file(READ ${PAGE}/index.html html)
string(REPLACE "@VERSION@" "${VERSION}" html "${html}")
file(WRITE ${OUT}/index.html "${html}")
file(COPY ${PAGE}/app.js ${PAGE}/style.css DESTINATION ${OUT})
