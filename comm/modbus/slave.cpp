// Modbus slave side. Until it serves requests, slave channels open their
// transport and ignore what arrives.

#include "comm/modbus/modbus.h"

void mb_tcp_slave_accept(SocketRecord*, SocketEventInfo*) {}
void mb_udp_slave_event(SocketRecord*, SocketEventInfo*) {}
void mb_rtu_slave_request(ModbusChannel*, const uint8_t*, uint32_t) {}
