#pragma once
// Meter: owns a meter cell. Render callbacks record into it on the IO
// thread; exactly one reader on the main thread drains it, so each reading
// covers the time since the previous one.

#include <cstdint>

#include "VantrelAudio/atomics/vantrel_cells.h"

class Meter {
public:
    struct Reading {
        float peak = 0;  // linear, 1.0 = full scale
        std::int64_t frames = 0;
        std::int64_t callbacks = 0;

        /// 20·log10(peak), or negative infinity for a peak of 0.
        double peakDBFS() const noexcept;
        bool operator==(const Reading&) const = default;
    };

    /// Stops the program if the cell cannot be allocated.
    Meter();
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    Reading read() noexcept;
    vantrel_meter_cell* storage() const noexcept { return storage_; }

private:
    vantrel_meter_cell* storage_;
};
