// The window server on macOS: the shared workspace's frontmost application and
// CoreGraphics' list of on-screen windows.
//
//   frontmost process  processIdentifier of NSWorkspace's frontmostApplication;
//                      0 when there is none
//   window list        CGWindowListCopyWindowInfo(on-screen only, without
//                      desktop elements, relative to no window), front to
//                      back; no list when it returns none
//   owner, number,     kCGWindowOwnerPID, kCGWindowNumber, kCGWindowLayer and
//   layer, alpha       kCGWindowAlpha through intValue, unsignedIntValue,
//                      intValue and doubleValue; a missing key (or a value
//                      that is not a number) reads as 0
//   bounds             kCGWindowBounds through
//                      CGRectMakeWithDictionaryRepresentation, unreadable when
//                      it is missing or the conversion fails
//
// Every entry is copied as it is; whether its bounds are empty (a zero width
// or height, which is what CGRectIsEmpty tests) and every other part of the
// verdict is decided by presence.cpp (through desktop.cpp). Compiled with ARC.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "window_server.hpp"

namespace presence {
namespace {

// The number stored under key, or nil when the entry has none.
NSNumber* numberFor(NSDictionary* entry, CFStringRef key) {
  id const value = [entry objectForKey:(__bridge NSString*)key];
  return [value isKindOfClass:[NSNumber class]] ? value : nil;
}

WindowEntry entryFor(id window) {
  WindowEntry entry;
  if (![window isKindOfClass:[NSDictionary class]]) return entry;
  NSDictionary* const values = window;
  // A message to nil answers 0, which is how a missing key reads.
  entry.ownerProcessId = [numberFor(values, kCGWindowOwnerPID) intValue];
  entry.windowNumber = [numberFor(values, kCGWindowNumber) unsignedIntValue];
  entry.layer = [numberFor(values, kCGWindowLayer) intValue];
  entry.alpha = [numberFor(values, kCGWindowAlpha) doubleValue];
  id const bounds = [values objectForKey:(__bridge NSString*)kCGWindowBounds];
  CGRect rect = CGRectZero;
  if ([bounds isKindOfClass:[NSDictionary class]] &&
      CGRectMakeWithDictionaryRepresentation((__bridge CFDictionaryRef)bounds, &rect)) {
    entry.bounds = WindowBounds{rect.origin.x, rect.origin.y, rect.size.width, rect.size.height};
  }
  return entry;
}

}  // namespace

DesktopReading readDesktop(std::uint32_t /*requestedWindow*/) {
  @autoreleasepool {
    WindowList state;
    NSRunningApplication* const frontmost = [[NSWorkspace sharedWorkspace] frontmostApplication];
    state.frontmostProcessId = frontmost != nil ? [frontmost processIdentifier] : 0;

    CFArrayRef const list = CGWindowListCopyWindowInfo(
        kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID);
    if (list == nullptr) return NoSource{};
    state.windows.reserve(static_cast<std::size_t>(CFArrayGetCount(list)));
    for (id window in (__bridge NSArray*)list) state.windows.push_back(entryFor(window));
    CFRelease(list);
    return state;
  }
}

}  // namespace presence
