// Start and stop of every OPC UA server and client channel, made from the
// project's server and client elements and the elements linked to them.

#include "comm/opcua/opcua.h"
#include "core/log.h"
#include "core/tag_services.h"
#include "elements/elem_code.h"

namespace {

const OpcuaChannelOps kChannelOps = {
    .srv_read_value = opcua_srv_read_value,
    .srv_write_value = opcua_srv_write_value,
    .cli_read_item = opcua_cli_read_item,
    .cli_write_item = opcua_cli_write_item,
    .cli_is_open = opcua_cli_is_open,
};

// The structural links of a server or client element: those leaving the
// output its type's hidden-output hook marks.
bool structural(TagHeader* tag, const Link* link) {
  const uint8_t out = link_cfg(*link).src_out;
  return tag->type->hidden_output != nullptr && tag->type->hidden_output(tag, out) != 0;
}

void start_server(OpcuaServerElem* elem) {
  OpcuaServerChannel* server =
      opcua_srv_create(elem->port, elem->max_conn, elem->login == 0 ? 1 : 0, elem->user, elem->password);
  if (server == nullptr) return;
  elem->channel = server;
  for (LinkOutIter it = link_out_first(&elem->head); !link_out_end(it); it = link_out_next(it)) {
    if (!structural(&elem->head, it.link)) continue;
    const OpcuaVarDesc d = opcua_elem_var_info(it.link->dst);
    const uint8_t access = static_cast<uint8_t>(d.kind >> 8);
    if (access == 0 || d.name == nullptr || d.name[0] == '\0') continue;
    const uint32_t rc = opcua_srv_add_elem_variable(server, d.name, d.path, d.display, d.description,
                                                    static_cast<uint8_t>(d.kind & 0xFF), access, nullptr, 0);
    if (rc != 0 && dbg_error_on()) dbg_printf("Error:%X add opcua variable \"%s\"\n", rc, d.name);
  }
  opcua_srv_start(server);
}

void start_client(OpcuaClientElem* elem) {
  OpcuaClientChannel* channel =
      opcua_cli_create(elem->port, elem->address, elem->login == 0 ? 1 : 0, elem->user, elem->password);
  if (channel == nullptr) return;
  elem->channel = channel;
  for (LinkOutIter it = link_out_first(&elem->head); !link_out_end(it); it = link_out_next(it)) {
    if (!structural(&elem->head, it.link)) continue;
    OpcuaItemElem* item = opcua_elem_item(it.link->dst, kElemOpcuaMonitorItem);
    if (item == nullptr || item->name == nullptr || item->name[0] == '\0') continue;
    // A value wider than the element's 32 bits would be stored and never delivered.
    if (!opcua_type_fits_value(item->type_index)) continue;
    item->item_index = opcua_cli_add_item(channel, item->name, item->type_index, item->head.period / 2u);
  }
  if (opcua_cli_start(channel) == 0 && dbg_error_on())
    dbg_printf("Error create OPCUA client thread address:%s port:%d\n", channel->address, channel->port);
}

}  // namespace

void opcua_start() {
  opcua_srv_list_new();
  opcua_cli_list_new();
  for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it)) {
    if (OpcuaServerElem* server = opcua_elem_server(it.tag))
      start_server(server);
    else if (OpcuaClientElem* client = opcua_elem_client(it.tag))
      start_client(client);
  }
  opcua_elem_set_channel_ops(&kChannelOps);
}

void opcua_stop() {
  // The elements keep their channel pointers: from now on their exec calls nothing.
  opcua_elem_set_channel_ops(nullptr);
  opcua_srv_free_all();
  opcua_cli_free_all();
}
