/*
 * Holds the element codes to the numbers stored in project images and to the set of types in the
 * registry. One table of codes and literal numbers serves both tests: the first compares the two
 * columns row by row, the second compares the code column with the codes found by walking the
 * registry. The registry is process-wide, so the second test empties it before and after use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/tag_model.h"
#include "elements/elem_code.h"
#include "elements/registry.h"

namespace {

// The numbers of the project images, written out once more: a row that
// fails here is a change of the image format, not of a name.
struct CodeRow {
  ElemCode code;
  unsigned number;
};

// The numbers run from 1 to 49, 100 to 121 and 130 to 147. A newly registered type needs a row
// here, or the registry's list below comes out longer than the table's.
constexpr CodeRow kNumbers[] = {
    {kElemMqttSubscribe, 1},
    {kElemMqttPublish, 2},
    {kElemSensorDecode, 3},
    {kElemSub, 4},
    {kElemAdd, 5},
    {kElemMul, 6},
    {kElemDiv, 7},
    {kElemSine, 8},
    {kElemCmpTol, 9},
    {kElemDelayTimer, 10},
    {kElemStoredValue, 11},
    {kElemAnd, 12},
    {kElemOr, 13},
    {kElemCmpGe, 14},
    {kElemCmpLe, 15},
    {kElemLatch, 16},
    {kElemPackBits, 17},
    {kElemMbRegRead, 18},
    {kElemMbRegWrite, 19},
    {kElemShift, 20},
    {kElemNoop, 21},
    {kElemPulseTimer, 22},
    {kElemSelect, 23},
    {kElemDeadTime, 24},
    {kElemQualitySplit, 25},
    {kElemSampleHold, 26},
    {kElemMovingAvg, 27},
    {kElemQualitySet, 28},
    {kElemIntegrator, 29},
    {kElemUnpackBits, 30},
    {kElemPt1, 31},
    {kElemDt1, 32},
    {kElemLeadLag, 33},
    {kElemRoute, 34},
    {kElemMaskMinMax, 35},
    {kElemMaskAvg, 36},
    {kElemMathFunc, 37},
    {kElemVoteExact, 38},
    {kElemCounter, 39},
    {kElemPow, 40},
    {kElemZone, 41},
    {kElemAccum, 42},
    {kElemCurve, 43},
    {kElemXor, 44},
    {kElemTimeNow, 45},
    {kElemTimeSplit, 46},
    {kElemTimeAdd, 47},
    {kElemDeadband, 48},
    {kElemVoteTol, 49},
    {kElemSys, 100},
    {kElemMacroInput, 101},
    {kElemMacroOutput, 102},
    {kElemMacroInstance, 103},
    {kElemMqttConnection, 104},
    {kElemMbRtuMaster, 105},
    {kElemMbRwRegs, 106},
    {kElemMbWriteRegs, 107},
    {kElemMbReadRegs, 108},
    {kElemMbTcpMaster, 109},
    {kElemMqttPublishText, 110},
    {kElemTaskDef, 111},
    {kElemMbTcpSlave, 112},
    {kElemMbRtuSlave, 113},
    {kElemMbSlaveRwArea, 114},
    {kElemMbSlaveWriteArea, 115},
    {kElemMbSlaveArea, 116},
    {kElemMbBitRead, 117},
    {kElemMbBitWrite, 118},
    {kElemMbWriteBits, 119},
    {kElemMbReadBits, 120},
    {kElemCycleTime, 121},
    {kElemJsonObjectMember, 130},
    {kElemJsonValueMember, 131},
    {kElemJsonTextMember, 132},
    {kElemMqttJsonPublish, 133},
    {kElemJsonComposeRoot, 134},
    {kElemMqttJsonSubscribe, 135},
    {kElemJsonParseRoot, 136},
    {kElemJsonObjectReader, 137},
    {kElemJsonValueReader, 138},
    {kElemJsonTextCompare, 139},
    {kElemOpcuaServer, 140},
    {kElemOpcuaVarValue, 141},
    {kElemOpcuaVarText, 142},
    {kElemOpcuaVarRwValue, 143},
    {kElemOpcuaVarRwText, 144},
    {kElemOpcuaClient, 145},
    {kElemOpcuaWriteItem, 146},
    {kElemOpcuaMonitorItem, 147},
};

TEST(ElemCode, KeepsTheImageNumbers) {
  // The braces accept only a conversion that cannot lose a value.
  for (const CodeRow& row : kNumbers) EXPECT_EQ(unsigned{row.code}, row.number);
}

// Every registered type has its enumerator, no code is registered twice and
// no enumerator is left without its type.
TEST(ElemCode, NamesEachRegisteredTypeOnce) {
  // Types left by an earlier user of the registry would show up as extra codes.
  elem_types_clear();
  elem_types_register_all();
  std::vector<uint32_t> registered;
  for (ElemTypeIter it = elem_type_first(); !elem_type_end(it); it = elem_type_next(it))
    registered.push_back(it.type->code);
  // The codes are already copied, so the registry can be emptied before the comparison.
  elem_types_clear();
  std::vector<uint32_t> named;
  for (const CodeRow& row : kNumbers) named.push_back(row.code);
  // Registration order need not follow the table, so both lists are sorted. Duplicates stay in: a
  // code registered twice gives 5, 5 against a single 5 and fails.
  std::sort(registered.begin(), registered.end());
  std::sort(named.begin(), named.end());
  EXPECT_EQ(registered, named);
}

}  // namespace
