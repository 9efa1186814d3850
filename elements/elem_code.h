#pragma once

// The element type codes: byte 0 of every TagConfig names one of them. The
// numbers are those of the project images the engineering tool writes and
// never change. Each is named after its type's registration
// (elem_<name>_register); a registration of several types adds the member.

#include <cstdint>

enum ElemCode : uint8_t {
  kElemMqttSubscribe = 1,
  kElemMqttPublish = 2,
  kElemSensorDecode = 3,  // wireless-sensor record under a Modbus register request
  kElemSub = 4,
  kElemAdd = 5,
  kElemMul = 6,
  kElemDiv = 7,
  kElemSine = 8,
  kElemCmpTol = 9,  // comparison with tolerance
  kElemDelayTimer = 10,
  kElemStoredValue = 11,
  kElemAnd = 12,
  kElemOr = 13,
  kElemCmpGe = 14,
  kElemCmpLe = 15,
  kElemLatch = 16,
  kElemPackBits = 17,
  kElemMbRegRead = 18,
  kElemMbRegWrite = 19,
  kElemShift = 20,
  kElemNoop = 21,
  kElemPulseTimer = 22,
  kElemSelect = 23,
  kElemDeadTime = 24,
  kElemQualitySplit = 25,
  kElemSampleHold = 26,
  kElemMovingAvg = 27,
  kElemQualitySet = 28,
  kElemIntegrator = 29,
  kElemUnpackBits = 30,
  kElemPt1 = 31,  // first-order lag
  kElemDt1 = 32,  // differentiator
  kElemLeadLag = 33,
  kElemRoute = 34,
  kElemMaskMinMax = 35,
  kElemMaskAvg = 36,
  kElemMathFunc = 37,
  kElemVoteExact = 38,
  kElemCounter = 39,
  kElemPow = 40,
  kElemZone = 41,
  kElemAccum = 42,  // accumulating counter
  kElemCurve = 43,  // characteristic curve
  kElemXor = 44,
  kElemTimeNow = 45,
  kElemTimeSplit = 46,
  kElemTimeAdd = 47,
  kElemDeadband = 48,
  kElemVoteTol = 49,
  kElemSys = 100,  // the system element
  kElemMacroInput = 101,
  kElemMacroOutput = 102,
  kElemMacroInstance = 103,  // the image's nesting record: also core's kTypeMacroInstance
  kElemMqttConnection = 104,
  kElemMbRtuMaster = 105,
  kElemMbRwRegs = 106,
  kElemMbWriteRegs = 107,
  kElemMbReadRegs = 108,
  kElemMbTcpMaster = 109,
  kElemMqttPublishText = 110,
  kElemTaskDef = 111,
  kElemMbTcpSlave = 112,
  kElemMbRtuSlave = 113,
  kElemMbSlaveRwArea = 114,
  kElemMbSlaveWriteArea = 115,
  kElemMbSlaveArea = 116,
  kElemMbBitRead = 117,
  kElemMbBitWrite = 118,
  kElemMbWriteBits = 119,
  kElemMbReadBits = 120,
  kElemCycleTime = 121,  // registered with the macro types
  kElemJsonObjectMember = 130,
  kElemJsonValueMember = 131,
  kElemJsonTextMember = 132,
  kElemMqttJsonPublish = 133,
  kElemJsonComposeRoot = 134,
  kElemMqttJsonSubscribe = 135,
  kElemJsonParseRoot = 136,
  kElemJsonObjectReader = 137,
  kElemJsonValueReader = 138,
  kElemJsonTextCompare = 139,
  kElemOpcuaServer = 140,
  kElemOpcuaVarValue = 141,
  kElemOpcuaVarText = 142,
  kElemOpcuaVarRwValue = 143,
  kElemOpcuaVarRwText = 144,
  kElemOpcuaClient = 145,
  kElemOpcuaWriteItem = 146,
  kElemOpcuaMonitorItem = 147,
};
