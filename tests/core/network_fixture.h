/*
 * Turns a described project into an image, runs the network builder on it and gives tests short
 * ways to inspect the tags, links and log text that result. Probe state, log text and sender are
 * shared by the whole process, so the fixture resets them around each test.
 */
#pragma once

// Builds composer images on the probe element types and captures the log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/network_build.h"
#include "core/probe_elements.h"
#include "core/tag_services.h"
#include "tools/composer.h"

// A static inside an inline function gives one string to all sources that include this header.
inline std::string& captured_log() {
  static std::string log;
  return log;
}

inline uint8_t capture_log_send(const char* data, uint32_t len) {
  captured_log().append(data, len);
  return 1;
}

inline MkTag mk_probe(uint8_t type, uint16_t id, uint8_t task = 0, uint16_t period = 0, MkBytes settings = {}) {
  MkTag t;
  t.type = type;
  t.task = task;
  t.id = id;
  t.period = period;
  t.settings = std::move(settings);
  return t;
}

// The macro id is the only settings byte, so it lands right behind the 6-byte head and the record
// is 7 bytes long.
inline MkTag mk_instance(uint16_t id, uint8_t macro_id, uint8_t task = 0, uint16_t period = 0) {
  return mk_probe(kProbeMacro, id, task, period, MkBytes{macro_id});
}

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset also clears the type registry, so registering has to come after it.
    probe_reset();
    probe_register();
    captured_log().clear();
    dbg_set_sender(capture_log_send);
  }
  void TearDown() override {
    probe_reset();
    tag_tables_set_alloc(nullptr);
    config_changed_set(0);
    dbg_set_sender(nullptr);
  }

  // The image stays alive in the fixture: links and constants point into it.
  uint8_t build(const MkProject& project) {
    // A second build in the same test replaces this buffer, so rows from the earlier build must
    // not be read afterwards.
    image_ = mk_project_image(project);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE(image_.empty());
    return tag_network_build(ProjectImage{image_.data(), static_cast<uint32_t>(image_.size())});
  }
  uint8_t build(std::vector<MkSection> stream) { return build(MkProject{MkInfo{}, std::move(stream)}); }

  static const TagTables& tables() { return tag_tables(); }

  // The tags made, in TagSpace order.
  static std::vector<TagHeader*> made() {
    std::vector<TagHeader*> tags;
    for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it)) tags.push_back(it.tag);
    return tags;
  }
  static std::vector<uint16_t> made_ids() {
    std::vector<uint16_t> ids;
    for (TagHeader* t : made()) ids.push_back(t->id);
    return ids;
  }
  static TagHeader* top(uint16_t id) { return tag_find_in_parent(id, nullptr); }
  static uint16_t id_of(const Link* link) { return link ? link_cfg(*link).id : 0; }
  // Link ids into input n of the tag, in the order the tag sees them.
  static std::vector<uint16_t> inputs(const TagHeader* tag) {
    // Takes in links to all inputs of the tag together, not one chosen input.
    std::vector<uint16_t> ids;
    for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it)) ids.push_back(id_of(it.link));
    return ids;
  }
  static std::vector<uint16_t> outputs(const TagHeader* tag) {
    std::vector<uint16_t> ids;
    for (LinkOutIter it = link_out_first(tag); !link_out_end(it); it = link_out_next(it))
      ids.push_back(id_of(it.link));
    return ids;
  }

  MkBytes image_;
};
