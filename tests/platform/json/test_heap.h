#pragma once

#include <cstdlib>
#include <cstring>

#include "platform/json/json.h"

// An allocator that counts live blocks, hands out memory that is not zeroed
// (the library must set what it uses) and can run out after a budget.
struct TestHeap {
  static inline long live = 0;
  static inline long budget = -1;  // allocations left, -1 without limit

  static void* alloc(size_t size) {
    if (budget == 0) return nullptr;
    if (budget > 0) --budget;
    void* memory = std::malloc(size ? size : 1);
    if (memory) {
      std::memset(memory, 0xA5, size);
      ++live;
    }
    return memory;
  }
  static void release(void* memory) {
    if (!memory) return;
    --live;
    std::free(memory);
  }
  static void reset() {
    live = 0;
    budget = -1;
  }
};

inline constexpr JsonAllocator kTestHeap{TestHeap::alloc, TestHeap::release};

#include <gtest/gtest.h>

#include <string>

// Every test ends with each block given back.
class JsonHeapTest : public ::testing::Test {
 public:
  void SetUp() override { TestHeap::reset(); }
  void TearDown() override { EXPECT_EQ(TestHeap::live, 0) << "blocks leaked"; }

  const JsonAllocator* heap() const { return &kTestHeap; }

  // A value record of the test's own, freed with its contents.
  void drop(JsonValue* v) {
    if (!v) return;
    EXPECT_EQ(json_value_free(heap(), v), kJsonOk);
    TestHeap::release(v);
  }

  static std::string text_of(const JsonValue* v, bool pretty = false) {
    std::string out(1 << 16, '\0');
    uint32_t size = static_cast<uint32_t>(out.size());
    const JsonResult r = json_write(v, out.data(), &size, pretty);
    if (r != kJsonOk) return "<answer " + std::to_string(r) + ">";
    out.resize(size);
    return out;
  }
};
