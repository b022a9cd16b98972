#pragma once
// Reference-counted property-list objects, the form in which the audio
// hardware hands out texts, lists and dictionaries (a "CFString" property is
// one of these holding a text). The receiver of a reference from a property
// read owns it and releases it with CFRelease.

#include "platform/foundation/PropertyList.h"

struct VantrelCFObject;
using CFTypeRef = const VantrelCFObject*;
using CFStringRef = CFTypeRef;
using CFArrayRef = CFTypeRef;
using CFDictionaryRef = CFTypeRef;

/// A new object holding `value`, with one reference owned by the caller.
CFTypeRef CFCreate(PropertyList value);
CFTypeRef CFRetain(CFTypeRef object) noexcept;
void CFRelease(CFTypeRef object) noexcept;
/// The value held; `object` must not be null.
const PropertyList& CFValue(CFTypeRef object) noexcept;
