/*
 * Turns wall-clock seconds into values a project can compute with: time now supplies them, time
 * add shifts them by fixed-length units, and time split breaks them into calendar fields. The last
 * two write outputs only when an input is new.
 */
#pragma once

// Time and calendar elements: time now (45), time add (47), time split (46).

#include <cstdint>

#include "core/tag_model.h"

void elem_time_now_count(uint8_t code);
void elem_time_now_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_time_now_bind(TagConfig cfg);
// The now argument is ignored: the value comes from the wall clock.
void elem_time_now_exec(TagHeader* tag, uint32_t now);
void elem_time_now_register();

void elem_time_add_count(uint8_t code);
void elem_time_add_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_time_add_bind(TagConfig cfg);
void elem_time_add_exec(TagHeader* tag, uint32_t now);
void elem_time_add_register();

void elem_time_split_count(uint8_t code);
void elem_time_split_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_time_split_bind(TagConfig cfg);
void elem_time_split_exec(TagHeader* tag, uint32_t now);
void elem_time_split_register();
