#pragma once

// Signal blocks: moving average (27), dead time (24) and sine generator (8).

#include <cstdint>

#include "core/tag_model.h"

void elem_moving_avg_count(uint8_t code);
void elem_moving_avg_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_moving_avg_bind(TagConfig cfg);
void elem_moving_avg_exec(TagHeader* tag, uint32_t now);
// Registers the type and sets its sample limit (500).
void elem_moving_avg_register();

void elem_dead_time_count(uint8_t code);
void elem_dead_time_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_dead_time_bind(TagConfig cfg);
void elem_dead_time_exec(TagHeader* tag, uint32_t now);
// Registers the type and sets its sample limit (1365).
void elem_dead_time_register();

void elem_sine_count(uint8_t code);
void elem_sine_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_sine_bind(TagConfig cfg);
void elem_sine_exec(TagHeader* tag, uint32_t now);
void elem_sine_register();
