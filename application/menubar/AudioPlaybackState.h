#pragma once
// Whether the system is playing sound, as the menu-bar icon shows it: no other
// process has an output stream running (or the measured output has been
// silent long enough), a stream runs but its level cannot be measured, or the
// measured output carries sound.

enum class AudioPlaybackState { idle, streamOpen, signal };
