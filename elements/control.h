/*
 * Declares the same five functions for each of four element types. The count, alloc, bind and exec
 * signatures are the ones an ElemType row takes, so each set can be plugged into the registry.
 * Instances are counted before alloc answers the totals through its three pointers, and bind comes
 * before exec, which needs a bound TagHeader.
 */
#pragma once

// Control blocks: first-order lag (31), differentiator (32), lead/lag (33)
// and integrator (29).

#include <cstdint>

#include "core/tag_model.h"

void elem_pt1_count(uint8_t code);
void elem_pt1_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_pt1_bind(TagConfig cfg);
void elem_pt1_exec(TagHeader* tag, uint32_t now);
void elem_pt1_register();

void elem_dt1_count(uint8_t code);
void elem_dt1_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_dt1_bind(TagConfig cfg);
void elem_dt1_exec(TagHeader* tag, uint32_t now);
void elem_dt1_register();

void elem_lead_lag_count(uint8_t code);
void elem_lead_lag_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_lead_lag_bind(TagConfig cfg);
void elem_lead_lag_exec(TagHeader* tag, uint32_t now);
void elem_lead_lag_register();

void elem_integrator_count(uint8_t code);
void elem_integrator_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_integrator_bind(TagConfig cfg);
void elem_integrator_exec(TagHeader* tag, uint32_t now);
void elem_integrator_register();
