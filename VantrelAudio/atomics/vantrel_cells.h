#ifndef VANTREL_CELLS_H
#define VANTREL_CELLS_H
/*
 * The two lock-free cells shared between the main thread and a real-time IO
 * thread. Plain structures behind free functions, so that the IO side is
 * nothing but single atomic operations on aligned words.
 *
 * Gain cell: the main thread stores the target gain (bit pattern of an
 * IEEE-754 single); the IO thread loads it every cycle and publishes whether
 * it has finished a ramp to exactly 1.0. Each field is one aligned word read
 * and written whole; relaxed ordering is enough, nothing else is published
 * through it.
 *
 * Meter cell: the IO thread records (peak maximum by compare-and-swap on the
 * bit pattern — peaks are never negative, so unsigned order is float order —
 * and frame and callback counts by atomic addition); exactly one reader on
 * the main thread drains it by exchanging each field with 0.
 *
 * Every function except create/destroy is real-time safe.
 */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vantrel_gain_cell vantrel_gain_cell;
typedef struct vantrel_meter_cell vantrel_meter_cell;

typedef struct {
    uint32_t peak_bits;
    uint64_t frames;
    uint64_t callbacks;
} vantrel_meter_values;

vantrel_gain_cell* vantrel_gain_create(uint32_t bits);
void vantrel_gain_destroy(vantrel_gain_cell* cell);
uint32_t vantrel_gain_load(const vantrel_gain_cell* cell);
void vantrel_gain_store(vantrel_gain_cell* cell, uint32_t bits);
bool vantrel_gain_rendered_unity(const vantrel_gain_cell* cell);
void vantrel_gain_report_unity(vantrel_gain_cell* cell, bool flag);

vantrel_meter_cell* vantrel_meter_create(void);
void vantrel_meter_destroy(vantrel_meter_cell* cell);
void vantrel_meter_record(vantrel_meter_cell* cell, uint32_t peak_bits, uint64_t frames);
vantrel_meter_values vantrel_meter_read(vantrel_meter_cell* cell);

#ifdef __cplusplus
}
#endif

#endif
