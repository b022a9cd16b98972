/*
 * Keeps two kinds of small heap cell through which two threads exchange numbers without locks. The
 * gain cell carries a gain one way and a unity flag the other; the meter cell gathers a peak and
 * two counts until a read takes them and leaves zeros. Whoever creates a cell must destroy it,
 * after both sides have stopped using it.
 */
#include "VantrelAudio/atomics/vantrel_cells.h"

#include <stdatomic.h>
#include <stdlib.h>

struct vantrel_gain_cell {
    _Atomic uint32_t gain;
    _Atomic bool rendered_unity;
};

struct vantrel_meter_cell {
    _Atomic uint32_t peak;
    _Atomic uint64_t frames;
    _Atomic uint64_t callbacks;
};

vantrel_gain_cell* vantrel_gain_create(uint32_t bits) {
    vantrel_gain_cell* cell = malloc(sizeof *cell);
    if (!cell) return NULL;
    /* malloc leaves the memory unset, so the fields are initialised before the pointer can reach
       another thread. */
    atomic_init(&cell->gain, bits);
    atomic_init(&cell->rendered_unity, false);
    return cell;
}

void vantrel_gain_destroy(vantrel_gain_cell* cell) { free(cell); }

uint32_t vantrel_gain_load(const vantrel_gain_cell* cell) {
    /* The cast drops const because C11 first specified atomic loads for non-const objects; nothing
       is written. */
    return atomic_load_explicit(&((vantrel_gain_cell*)cell)->gain, memory_order_relaxed);
}

void vantrel_gain_store(vantrel_gain_cell* cell, uint32_t bits) {
    atomic_store_explicit(&cell->gain, bits, memory_order_relaxed);
}

bool vantrel_gain_rendered_unity(const vantrel_gain_cell* cell) {
    return atomic_load_explicit(&((vantrel_gain_cell*)cell)->rendered_unity, memory_order_relaxed);
}

void vantrel_gain_report_unity(vantrel_gain_cell* cell, bool flag) {
    atomic_store_explicit(&cell->rendered_unity, flag, memory_order_relaxed);
}

vantrel_meter_cell* vantrel_meter_create(void) {
    vantrel_meter_cell* cell = malloc(sizeof *cell);
    if (!cell) return NULL;
    atomic_init(&cell->peak, 0);
    atomic_init(&cell->frames, 0);
    atomic_init(&cell->callbacks, 0);
    return cell;
}

void vantrel_meter_destroy(vantrel_meter_cell* cell) { free(cell); }

void vantrel_meter_record(vantrel_meter_cell* cell, uint32_t peak_bits, uint64_t frames) {
    uint32_t current = atomic_load_explicit(&cell->peak, memory_order_relaxed);
    /* A failed exchange reloads `current`, so the comparison runs again with the newest value. If
       a read has just put 0 there, this peak is stored for the next interval instead of being
       lost. */
    while (peak_bits > current &&
           !atomic_compare_exchange_weak_explicit(&cell->peak, &current, peak_bits,
                                                  memory_order_acq_rel, memory_order_relaxed)) {
    }
    atomic_fetch_add_explicit(&cell->frames, frames, memory_order_acq_rel);
    atomic_fetch_add_explicit(&cell->callbacks, 1, memory_order_acq_rel);
}

vantrel_meter_values vantrel_meter_read(vantrel_meter_cell* cell) {
    vantrel_meter_values values;
    /* The three exchanges are not one transaction: a record landing between them can have its
       frames in this read and its peak in the next. Nothing is counted twice or dropped. */
    values.peak_bits = atomic_exchange_explicit(&cell->peak, 0, memory_order_acq_rel);
    values.frames = atomic_exchange_explicit(&cell->frames, 0, memory_order_acq_rel);
    values.callbacks = atomic_exchange_explicit(&cell->callbacks, 0, memory_order_acq_rel);
    return values;
}
