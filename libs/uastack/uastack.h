// The OPC UA stack: types, server and client.
#pragma once

#include "libs/uastack/ua_client.h"
#include "libs/uastack/ua_connection.h"
#include "libs/uastack/ua_server.h"
#include "libs/uastack/ua_types.h"
