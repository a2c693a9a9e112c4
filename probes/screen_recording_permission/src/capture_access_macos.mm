// Screen-capture access on macOS: one request to CoreGraphics, which shows the
// system's prompt when the user has not decided yet and answers whether this
// process may capture the screen now.
#import <CoreGraphics/CoreGraphics.h>

#include "capture_access.hpp"

namespace permission {

bool requestScreenCaptureAccess() { return CGRequestScreenCaptureAccess(); }

}  // namespace permission
