#pragma once
// Checks that `f` throws exactly `expected` (case and payload).

#include <gtest/gtest.h>

#include "VantrelAudio/VantrelAudioError.h"

template <class F>
void expectError(F&& f, const VantrelAudioError& expected, const char* what) {
    try {
        f();
        ADD_FAILURE() << what << ": nothing thrown";
    } catch (const VantrelAudioError& e) {
        EXPECT_EQ(e, expected) << what << ": " << e.errorDescription();
    }
}
