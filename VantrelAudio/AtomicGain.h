#pragma once
// AtomicGain: owns a route's gain cell. The main thread stores the target
// gain; the route's render callback reads it every IO cycle and reports back
// whether it has finished a ramp to exactly 1.0.

#include "VantrelAudio/atomics/vantrel_cells.h"

class AtomicGain {
public:
    /// Stops the program if the cell cannot be allocated.
    explicit AtomicGain(float gain);
    ~AtomicGain();
    AtomicGain(const AtomicGain&) = delete;
    AtomicGain& operator=(const AtomicGain&) = delete;

    /// Non-finite becomes 1, negative 0, above 1 becomes 1.
    static float sanitized(float gain) noexcept;

    void store(float gain) noexcept;
    float load() const noexcept;
    bool renderedUnity() const noexcept { return vantrel_gain_rendered_unity(storage_); }
    void reportUnity(bool flag) noexcept { vantrel_gain_report_unity(storage_, flag); }
    vantrel_gain_cell* storage() const noexcept { return storage_; }

private:
    vantrel_gain_cell* storage_;
};
