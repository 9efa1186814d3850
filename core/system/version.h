#pragma once

// The run-time's version, "1.2.1", formed once into a static buffer.
const char* sys_version_text();
void sys_version_numbers(int* major, int* minor, int* patch);
