// child_place.h - the one owner of where the child file stands: the read
// point that reads resume at, and the end of the file where writes land.
#ifndef WDF_CONTAINER_CHILD_PLACE_H
#define WDF_CONTAINER_CHILD_PLACE_H

#include "instance.h"
#include "mmio.h"

// Call before moving the child away from the read point (a write, a header
// rewrite): remembers the read point unless the child is already away.
void WdfLeaveReadPoint(WdfInstance *pInstance);

// Puts the child back at the read point if it is away. False when the read
// point is unknown or the child cannot be moved there.
bool WdfReturnToReadPoint(WdfInstance *pInstance);

// Marks the child's current place as the read point (the seek path
// positions it there itself).
inline void WdfTakeChildAsReadPoint(WdfInstance *pInstance) { pInstance->ulChildPlace = WDF_CHILD_AT_READ_POINT; }


enum class WdfEndPlacement {
    kAtEnd,          // the child stands at the end, past the header's place
    kInHeaderPlace,  // the file ends before a header's length: no header yet
    kChildFailed,    // the child could not be moved
};

// Puts the child at the end of the file unless it already stands there;
// *plEnd receives the end's offset when known (may be null).
WdfEndPlacement WdfPlaceChildAtEnd(WdfInstance *pInstance, LONG *plEnd);

#endif
