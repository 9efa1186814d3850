#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/network_fixture.h"

namespace {

using Ids = std::vector<uint16_t>;

class Build : public NetworkTest {};

// Every pool holds exactly what was bound, every slot is used, and the tables
// are as big as the counting pass said.
void expect_passes_agree() {
  const TagTables& t = tag_tables();
  EXPECT_EQ(t.space.count, t.space_used);
  EXPECT_EQ(t.slot_size, t.next_slot);
  for (auto& [code, pool] : probe_state().pools) EXPECT_EQ(pool.counted, pool.bound) << "type " << int(code);
}

// Macro 1: a probe and an instance of macro 2, a link and a constant between
// them. Macro 2: a probe and a hidden-output probe, linked.
std::vector<MkSection> nested_project() {
  return {
      mk_macro_lib({
          mk_macro(1, {mk_tag_list({mk_probe(kProbePlain, 1, 7), mk_instance(2, 2)}),
                      mk_link_list({mk_link(100, 1, 1, 2, 1)}), mk_param_list({mk_param(1, 1, 1, kValueInt, 5)})}),
          mk_macro(2, {mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(kProbeHidden, 5)}),
                      mk_link_list({mk_link(200, 5, 1, 1, 1)})}),
      }),
      mk_tag_list({mk_probe(kProbePlain, 10), mk_instance(11, 1, 3), mk_probe(kProbeRefusing, 12),
                   mk_instance(13, 1)}),
      mk_link_list({mk_link(1, 10, 1, 12, 1), mk_link(2, 12, 1, 10, 2)}),
      mk_param_list({mk_param(1, 10, 1, kValueInt, 1), mk_param(2, 12, 2, kValueInt, 2)}),
  };
}

TEST_F(Build, CountingAndCreatingPassesAgree) {
  ASSERT_EQ(build(nested_project()), 0);
  expect_passes_agree();
  // Depth first: each instance is followed at once by its body.
  EXPECT_EQ(made_ids(), (Ids{10, 11, 1, 2, 1, 5, 12, 13, 1, 2, 1, 5}));
  const TagTables& t = tables();
  EXPECT_EQ(t.link_count, t.link_size);
  EXPECT_EQ(t.link_count, 6);
  EXPECT_EQ(t.param_count, 4);
  // Each type was asked to allocate once, in registry order.
  std::vector<ProbeCall> allocs;
  for (const ProbeCall& c : probe_state().calls)
    if (c.what == 'a') allocs.push_back(c);
  EXPECT_EQ(allocs, (std::vector<ProbeCall>{{'a', kProbePlain, 5}, {'a', kProbeRefusing, 1},
                                            {'a', kProbeHidden, 2}, {'a', kProbeMacro, 4}}));
}

TEST_F(Build, ChildrenTakeTheirInstanceTaskAndParent) {
  ASSERT_EQ(build(nested_project()), 0);
  std::vector<TagHeader*> tags = made();
  ASSERT_EQ(tags.size(), 12u);
  TagHeader* inst = tags[1];
  TagHeader* inner = tags[3];
  EXPECT_EQ(reinterpret_cast<MacroTagHeader*>(inst)->first_child, tags[2]);
  EXPECT_EQ(reinterpret_cast<MacroTagHeader*>(inner)->first_child, tags[4]);
  EXPECT_EQ(tags[2]->parent, inst);
  EXPECT_EQ(tags[4]->parent, inner);
  // The record said task 7; a child runs on its instance's task.
  EXPECT_EQ(tags[2]->task, 3);
  EXPECT_EQ(tags[4]->task, 3);
  EXPECT_EQ(reinterpret_cast<MacroTagHeader*>(tags[0])->first_child, nullptr);
  // Bind is given the record's own length: 6 head bytes plus the macro id.
  EXPECT_EQ(probe_of(inst)->cfg_size, 7u);
  EXPECT_EQ(probe_of(inst)->setting, 1);
}

TEST_F(Build, LinksAndConstantsResolvePerLevel) {
  ASSERT_EQ(build(nested_project()), 0);
  std::vector<TagHeader*> tags = made();
  for (TagHeader* inst : {tags[1], tags[7]}) {
    TagHeader* child1 = tag_find_in_parent(1, inst);
    TagHeader* child2 = tag_find_in_parent(2, inst);
    ASSERT_NE(child1, nullptr);
    ASSERT_NE(child2, nullptr);
    EXPECT_EQ(outputs(child1), Ids{100});
    EXPECT_EQ(inputs(child2), Ids{100});
    EXPECT_EQ(child1->out_first->dst, child2);
    ASSERT_EQ(child1->param_count, 1);
    EXPECT_EQ(child1->param_first->owner, child1);
    // Across the nested instance too.
    TagHeader* leaf = tag_find_in_parent(1, child2);
    TagHeader* hidden = tag_find_in_parent(5, child2);
    EXPECT_EQ(inputs(leaf), Ids{200});
    EXPECT_EQ(hidden->out_first->dst, leaf);
  }
  // The two instances share nothing.
  EXPECT_NE(tag_find_in_parent(1, tags[1]), tag_find_in_parent(1, tags[7]));
  EXPECT_EQ(outputs(top(10)), Ids{1});
  EXPECT_EQ(inputs(top(10)), Ids{2});
}

TEST_F(Build, LinksThatCannotResolveAreDropped) {
  const std::vector<MkSection> stream = {
      // A link list ahead of the tags it names makes nothing.
      mk_link_list({mk_link(1, 1, 1, 2, 1)}),
      mk_macro_lib({mk_macro(1, {mk_tag_list({mk_probe(kProbePlain, 50)})})}),
      mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(kProbeRefusing, 2), mk_instance(3, 1)}),
      mk_link_list({
          mk_link(2, 1, 1, 50, 1),  // 50 exists only inside the body
          mk_link(3, 99, 1, 2, 1),  // no source
          mk_link(4, 1, 1, 99, 1),  // no target
          mk_link(5, 1, 1, 2, 2),   // the target refuses input 2
          mk_link(6, 1, 2, 2, 1),
      }),
      mk_param_list({mk_param(1, 99, 1, kValueInt, 0), mk_param(2, 50, 1, kValueInt, 0),
                     mk_param(3, 2, 1, kValueInt, 0)}),
  };
  ASSERT_EQ(build(stream), 0);
  expect_passes_agree();
  EXPECT_EQ(tables().link_count, 1);
  EXPECT_EQ(outputs(top(1)), Ids{6});
  EXPECT_EQ(inputs(top(2)), Ids{6});
  EXPECT_EQ(tables().param_count, 1);
  EXPECT_EQ(top(2)->param_count, 1);
  EXPECT_TRUE(captured_log().empty()) << captured_log();
}

TEST_F(Build, UnknownRecordsAndTypesAreSkipped) {
  ASSERT_EQ(build({mk_raw_section(0x10, {1, 2, 3}), mk_raw_section(0xFE, {})}), 0);
  EXPECT_TRUE(tag_iter_end(tag_iter_first()));
  probe_reset();
  probe_register();
  // Type 122 is not registered; the tags after it are built.
  ASSERT_EQ(build({mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(122, 2), mk_probe(kProbeHidden, 3)})}), 0);
  EXPECT_EQ(made_ids(), (Ids{1, 3}));
  expect_passes_agree();
}

// Links 10 and 11 both feed input 1 of T and come from S2; link 12 comes
// from S1, which is earlier in the TagSpace. Grouping S1's row swaps it with
// row 0, so S2's rows end up as 11, 10: T reads link 11. A stable sort would
// have made it 10.
TEST_F(Build, TwoLinksIntoOneInputFollowTheSwapGrouping) {
  ASSERT_EQ(build({mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(kProbePlain, 2), mk_probe(kProbePlain, 3)}),
                   mk_link_list({mk_link(10, 2, 1, 3, 1), mk_link(11, 2, 2, 3, 1), mk_link(12, 1, 1, 3, 2)})}),
            0);
  const TagTables& t = tables();
  std::vector<uint16_t> rows;
  for (uint16_t i = 0; i < t.link_count; ++i) rows.push_back(id_of(&t.links[i]));
  EXPECT_EQ(rows, (Ids{12, 11, 10}));
  EXPECT_EQ(outputs(top(1)), Ids{12});
  EXPECT_EQ(outputs(top(2)), (Ids{11, 10}));
  EXPECT_EQ(inputs(top(3)), (Ids{12, 11, 10}));
  EXPECT_EQ(id_of(tag_input_link(top(3), 1).link), 11);
  EXPECT_EQ(id_of(tag_input_link(top(3), 2).link), 12);
}

// The grouping, written out as the plain scan-and-swap over the rows in
// stream order, must give the very order the builder made.
TEST_F(Build, LinkRowsMatchAPlainScanAndSwap) {
  constexpr uint16_t kTags = 9;
  std::vector<MkTag> tags;
  for (uint16_t id = 1; id <= kTags; ++id) tags.push_back(mk_probe(kProbeHidden, id));
  std::vector<MkLink> links;
  std::vector<std::pair<uint16_t, uint16_t>> rows;  // (link id, source id)
  uint32_t seed = 12345;
  for (uint16_t id = 1; id <= 120; ++id) {
    seed = seed * 1103515245u + 12345u;
    const uint16_t src = static_cast<uint16_t>(1 + (seed >> 16) % kTags);
    const uint16_t dst = static_cast<uint16_t>(1 + (seed >> 8) % kTags);
    links.push_back(mk_link(id, src, 1, dst, 1));
    rows.emplace_back(id, src);
  }
  ASSERT_EQ(build({mk_tag_list(tags), mk_link_list(links)}), 0);
  size_t grouped = 0;
  for (uint16_t tag = 1; tag <= kTags; ++tag)
    for (size_t i = grouped; i < rows.size(); ++i)
      if (rows[i].second == tag) std::swap(rows[i], rows[grouped++]);
  Ids want, got;
  for (const auto& r : rows) want.push_back(r.first);
  for (uint16_t i = 0; i < tables().link_count; ++i) got.push_back(id_of(&tables().links[i]));
  EXPECT_EQ(got, want);
  // And each tag reads, per input, the first of its incoming links in row order.
  for (uint16_t tag = 1; tag <= kTags; ++tag) {
    Ids in;
    for (uint16_t id : want)
      if (link_cfg(*link_find_by_id(id)).dst_id == tag) in.push_back(id);
    EXPECT_EQ(inputs(top(tag)), in) << "tag " << tag;
  }
}

TEST_F(Build, ConstantsAreGroupedByOwner) {
  ASSERT_EQ(build({mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(kProbePlain, 2)}),
                   mk_param_list({mk_param(1, 2, 1, kValueInt, 0), mk_param(2, 2, 2, kValueInt, 0),
                                  mk_param(3, 1, 1, kValueInt, 0)})}),
            0);
  ASSERT_EQ(top(1)->param_count, 1);
  EXPECT_EQ(param_cfg(*top(1)->param_first).id, 3);
  ASSERT_EQ(top(2)->param_count, 2);
  // The same swap: owner 1's row went to the front, so 2's rows are 2, 1.
  EXPECT_EQ(param_cfg(top(2)->param_first[0]).id, 2);
  EXPECT_EQ(param_cfg(top(2)->param_first[1]).id, 1);
  EXPECT_EQ(param_cfg(*tag_find_param(top(2), 1).row).id, 1);
}

TEST_F(Build, MacroBodiesAndTheirFaults) {
  ASSERT_EQ(build({
                mk_macro_lib({
                    mk_macro(1, {mk_tag_list({mk_probe(kProbePlain, 1)})}),
                    mk_macro(2, {mk_tag_list({mk_probe(kProbePlain, 9)})}),
                    mk_macro(1, {mk_tag_list({mk_probe(kProbeHidden, 2)})}),
                }),
                mk_tag_list({mk_instance(10, 1), mk_instance(11, 7)}),
            }),
            0);
  // Both bodies of macro 1; macro 7 has none and its instance stays empty.
  EXPECT_EQ(made_ids(), (Ids{10, 1, 2, 11}));
  expect_passes_agree();

  // A fault inside a body is ignored: the body's good part is built, and so
  // is the rest of the project.
  probe_reset();
  probe_register();
  MkTag bad = mk_probe(kProbePlain, 3);
  bad.code = 0xF3;
  MkSection overrun = mk_tag_list({mk_probe(kProbePlain, 4)});
  overrun.length = 200;
  ASSERT_EQ(build({mk_macro_lib({mk_macro(1, {mk_tag_list({mk_probe(kProbePlain, 1), bad, mk_probe(kProbePlain, 5)}),
                                             mk_link_list({mk_link(1, 1, 1, 1, 2)}), overrun})}),
                   mk_tag_list({mk_instance(10, 1), mk_probe(kProbePlain, 20)})}),
            0);
  EXPECT_EQ(made_ids(), (Ids{10, 1, 20}));
  EXPECT_EQ(tables().link_count, 1);
}

TEST_F(Build, AMacroHoldingItselfGetsNoNestedBody) {
  struct Case {
    const char* name;
    std::vector<MkMacro> lib;
    Ids order;
  };
  const Case cases[] = {
      {"direct", {mk_macro(1, {mk_tag_list({mk_probe(kProbePlain, 1), mk_instance(2, 1)})})}, {10, 1, 2}},
      {"through another",
       {mk_macro(1, {mk_tag_list({mk_instance(3, 2)})}),
        mk_macro(2, {mk_tag_list({mk_instance(4, 1), mk_probe(kProbePlain, 5)})})},
       {10, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_reset();
    probe_register();
    captured_log().clear();
    ASSERT_EQ(build({mk_macro_lib(c.lib), mk_tag_list({mk_instance(10, 1)})}), 0);
    EXPECT_EQ(made_ids(), c.order);
    expect_passes_agree();
    EXPECT_NE(captured_log().find("holds an instance of itself"), std::string::npos) << captured_log();
  }
}

TEST_F(Build, MacroLibraryBeyond64KiBIsStillFound) {
  MkBytes filler(0xFFFF, 0);
  ASSERT_EQ(build({mk_raw_section(0x10, filler), mk_raw_section(0x10, filler),
                   mk_macro_lib({mk_macro(4, {mk_tag_list({mk_probe(kProbePlain, 7)})})}),
                   mk_tag_list({mk_instance(1, 4)})}),
            0);
  EXPECT_EQ(made_ids(), (Ids{1, 7}));
  EXPECT_EQ(tag_find_in_parent(7, top(1))->parent, top(1));
}

// Broken forms from the composer: each ends the build with a log line.
TEST_F(Build, BrokenImagesFailCleanly) {
  struct Case {
    const char* name;
    MkProject project;
  };
  auto with = [](std::vector<MkSection> stream) { return MkProject{MkInfo{}, std::move(stream)}; };
  auto tag_list_with = [&](MkTag t) { return with({mk_tag_list({mk_probe(kProbePlain, 1), t})}); };
  MkTag not_a_tag = mk_probe(kProbePlain, 2);
  not_a_tag.code = 0xF3;
  MkTag overruns_list = mk_probe(kProbePlain, 2);
  overruns_list.length = 40;
  MkTag short_head = mk_probe(kProbePlain, 2);
  short_head.cut = 5;
  MkTag instance_without_id = mk_instance(2, 1);
  instance_without_id.cut = 6;
  MkLink not_a_link = mk_link(1, 1, 1, 1, 2);
  not_a_link.code = 0xF5;
  MkLink short_link = mk_link(1, 1, 1, 1, 2);
  short_link.length = 10;
  MkSection link_tail = mk_link_list({mk_link(1, 1, 1, 1, 2)});
  link_tail.raw = {kSectionLink, kLinkConfigSize, 0, 0};
  MkParam not_a_param = mk_param(1, 1, 1, kValueInt, 0);
  not_a_param.code = 0xF3;
  MkParam short_param = mk_param(1, 1, 1, kValueInt, 0);
  short_param.length = 9;
  MkMacro not_a_body = mk_macro(1, {});
  not_a_body.code = 0xF0;
  MkMacro overruns_lib = mk_macro(1, {});
  overruns_lib.length = 30;
  MkMacro empty_body = mk_macro(1, {});
  empty_body.length = 0;
  MkSection overruns_stream = mk_tag_list({mk_probe(kProbePlain, 1)});
  overruns_stream.length = 100;
  MkProject mid_header = with({mk_raw_section(0x10, {})});
  mid_header.stream_length = 2;
  mid_header.truncate = kProjectHeaderSize + 2;
  auto lib_case = [&](MkMacro m) {
    return with({mk_macro_lib({mk_macro(2, {}), m}), mk_tag_list({mk_instance(10, 2)})});
  };

  const Case cases[] = {
      {"record past the stream", with({overruns_stream})},
      {"stream ends inside a record header", mid_header},
      {"tag list entry not a tag", tag_list_with(not_a_tag)},
      {"tag entry past its list", tag_list_with(overruns_list)},
      {"tag record shorter than its head", tag_list_with(short_head)},
      {"macro instance without its id", tag_list_with(instance_without_id)},
      {"link list entry not a link", with({mk_tag_list({mk_probe(kProbePlain, 1)}), mk_link_list({not_a_link})})},
      {"link entry of the wrong length", with({mk_tag_list({mk_probe(kProbePlain, 1)}), mk_link_list({short_link})})},
      {"link list with a partial entry", with({mk_tag_list({mk_probe(kProbePlain, 1)}), link_tail})},
      {"constant entry not a constant",
       with({mk_tag_list({mk_probe(kProbePlain, 1)}), mk_param_list({not_a_param})})},
      {"constant entry of the wrong length",
       with({mk_tag_list({mk_probe(kProbePlain, 1)}), mk_param_list({short_param})})},
      {"library entry not a body", lib_case(not_a_body)},
      {"body past its library", lib_case(overruns_lib)},
      {"body without a macro id", lib_case(empty_body)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_reset();
    probe_register();
    captured_log().clear();
    EXPECT_EQ(build(c.project), 0xFF);
    EXPECT_NE(captured_log().find("Error"), std::string::npos) << captured_log();
  }
}

// The tables are counted in 16 bits and a tag's runs in 8: a project that
// would wrap either fails the build instead.
TEST_F(Build, TablesAndRunsThatWouldWrapFailTheBuild) {
  auto probes = [](uint8_t type, int n, uint16_t first = 1) {
    std::vector<MkTag> tags;
    for (int i = 0; i < n; ++i) tags.push_back(mk_probe(type, static_cast<uint16_t>(first + i)));
    return tags;
  };
  auto instances = [](uint8_t macro_id, int n) {
    std::vector<MkTag> tags;
    for (int i = 0; i < n; ++i) tags.push_back(mk_instance(static_cast<uint16_t>(i + 1), macro_id));
    return tags;
  };
  auto links = [](int n, uint16_t src, uint16_t dst, bool many_sources = false) {
    std::vector<MkLink> l;
    for (int i = 0; i < n; ++i)
      l.push_back(mk_link(static_cast<uint16_t>(i + 1), many_sources ? static_cast<uint16_t>(src + i) : src, 1, dst, 1));
    return l;
  };
  std::vector<MkParam> params;
  for (int i = 0; i < 256; ++i) params.push_back(mk_param(static_cast<uint16_t>(i), 1, 1, kValueInt, 0));
  // 256 instances of a body of 256 links or tags, below one instance.
  auto fan_out = [&](MkSection leaf) {
    return std::vector<MkSection>{
        mk_macro_lib({mk_macro(1, {mk_tag_list(instances(2, 256))}), mk_macro(2, {std::move(leaf)})}),
        mk_tag_list({mk_instance(1000, 1)})};
  };
  struct Case {
    const char* name;
    std::vector<MkSection> stream;
    const char* log;
  };
  const Case cases[] = {
      {"tags", fan_out(mk_tag_list(probes(kProbeHidden, 256))), "more than 65535 tags"},
      {"links", fan_out(mk_link_list(links(256, 1, 2))), "more than 65535 links"},
      {"slots",
       {mk_macro_lib({mk_macro(1, {mk_tag_list(instances(2, 220))}), mk_macro(2, {mk_tag_list(probes(kProbePlain, 100))})}),
        mk_tag_list({mk_instance(1000, 1)})},
       "Error tag space size"},
      {"outgoing links of a tag",
       {mk_tag_list(probes(kProbePlain, 2)), mk_link_list(links(256, 1, 2))},
       "more than 255 outgoing links"},
      {"incoming links of a tag",
       {mk_tag_list(probes(kProbeHidden, 257)), mk_link_list(links(256, 2, 1, true))},
       "more than 255 incoming links"},
      {"constants of a tag", {mk_tag_list(probes(kProbePlain, 1)), mk_param_list(params)}, "more than 255 constants"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_reset();
    probe_register();
    probe_state().record_calls = false;
    captured_log().clear();
    EXPECT_EQ(build(c.stream), 0xFF);
    EXPECT_NE(captured_log().find(c.log), std::string::npos) << captured_log();
    probe_state().record_calls = true;
  }
}

// A type that binds without having counted: the append past the counted
// TagSpace fails the build instead of writing past the table.
TagHeader g_uncounted{};
TagHeader* bind_uncounted(TagConfig cfg) {
  if (cfg.empty() || cfg[0] != 150) return nullptr;
  g_uncounted = TagHeader{};
  g_uncounted.id = 77;
  return &g_uncounted;
}
const ElemType kUncounted{.code = 150, .bind = bind_uncounted};

TEST_F(Build, ATagBeyondTheCountedSpaceFailsTheBuild) {
  ASSERT_NE(elem_type_register(&kUncounted), 0xFF);
  EXPECT_EQ(build({mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(150, 77)})}), 0xFF);
  EXPECT_NE(captured_log().find("Error tag space is full at tag 77"), std::string::npos) << captured_log();
  EXPECT_EQ(tables().space_used, 1);
}

int g_fail_at = -1;
int g_alloc_calls = 0;
void* failing_alloc(size_t count, size_t size) {
  return g_alloc_calls++ == g_fail_at ? nullptr : std::calloc(count, size);
}

TEST_F(Build, FailedTableAllocationsFailTheBuild) {
  // Allocation order: tags, slots, constants, links, incoming-link index.
  const struct {
    int fail_at;
    const char* log;
  } cases[] = {{0, "Error tag space initialization.\r\n"}, {1, "Error tag space initialization.\r\n"},
               {2, "Error tag space initialization.\r\n"}, {3, "Error links initialization.\r\n"},
               {4, "Error links initialization.\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    probe_reset();
    probe_register();
    captured_log().clear();
    g_fail_at = c.fail_at;
    g_alloc_calls = 0;
    tag_tables_set_alloc(failing_alloc);
    EXPECT_EQ(build({mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(kProbePlain, 2)}),
                     mk_link_list({mk_link(1, 1, 1, 2, 1)}), mk_param_list({mk_param(1, 1, 1, kValueInt, 0)})}),
              0xFF);
    EXPECT_EQ(g_alloc_calls, c.fail_at < 3 ? 3 : 5);
    EXPECT_NE(captured_log().find(c.log), std::string::npos) << captured_log();
    tag_tables_set_alloc(nullptr);
  }
}

}  // namespace

namespace {

Ids list_ids(uint8_t task) {
  Ids ids;
  const TagTaskList list = tag_task_list(task);
  for (uint16_t i = 0; i < list.count; ++i) ids.push_back(list.tags[i]->id);
  return ids;
}

TEST_F(Build, EachTaskListsExactlyItsTopLevelTagsInTagSpaceOrder) {
  // Tasks interleaved, macro bodies (whose children take task 3) in between,
  // and a task number no task can have.
  const MkSection body = mk_tag_list({mk_probe(kProbePlain, 1, 0), mk_probe(kProbePlain, 2, 1)});
  ASSERT_EQ(build({mk_macro_lib({mk_macro(1, {body})}),
                   mk_tag_list({mk_probe(kProbePlain, 10, 1), mk_probe(kProbePlain, 11, 0), mk_instance(12, 1, 3),
                                mk_probe(kProbePlain, 13, 1), mk_probe(kProbePlain, 14, 12),
                                mk_probe(kProbePlain, 15, 0), mk_probe(kProbePlain, 16, 9),
                                mk_probe(kProbePlain, 17, 1)})}),
            0);
  EXPECT_EQ(list_ids(0), (Ids{11, 15}));
  EXPECT_EQ(list_ids(1), (Ids{10, 13, 17}));
  EXPECT_EQ(list_ids(3), (Ids{12})) << "the macro's children run inside it";
  EXPECT_EQ(list_ids(9), (Ids{16}));
  EXPECT_EQ(list_ids(2), Ids{});
  EXPECT_EQ(list_ids(12), Ids{});
  // Each entry knows its place in the tag space, and a resumed pass starts at
  // the first own tag at or after a place.
  const TagTaskList one = tag_task_list(1);
  for (uint16_t i = 0; i < one.count; ++i) EXPECT_EQ(tag_index_of(one.tags[i]), one.index[i]);
  const struct {
    uint16_t from, entry;
  } resumes[] = {{0, 0}, {1, 1}, {5, 1}, {6, 2}, {9, 2}, {10, 3}, {0xFFFF, 3}};
  for (const auto& r : resumes) EXPECT_EQ(tag_task_list_from(one, r.from), r.entry) << "from " << r.from;
}

TEST_F(Build, FailedTaskListAllocationFailsTheBuild) {
  // Tags, slots, links, incoming-link index, then the two task-list blocks.
  for (int fail_at : {4, 5}) {
    SCOPED_TRACE(fail_at);
    probe_reset();
    probe_register();
    captured_log().clear();
    g_fail_at = fail_at;
    g_alloc_calls = 0;
    tag_tables_set_alloc(failing_alloc);
    EXPECT_EQ(build({mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(kProbePlain, 2)}),
                     mk_link_list({mk_link(1, 1, 1, 2, 1)})}),
              0xFF);
    EXPECT_NE(captured_log().find("Error tag space initialization.\r\n"), std::string::npos) << captured_log();
    tag_tables_set_alloc(nullptr);
  }
}

}  // namespace
