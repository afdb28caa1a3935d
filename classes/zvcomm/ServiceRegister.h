#pragma once
// The registry of the services' message tables: handler, name and handler
// flags per message type of each (service, version), and the receive class
// of every registered type.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/zvcomm/ZvcMsgHeader.h"

// Handler flags of a message type.
enum : uint32_t {
  ZVC_FLAG_DIRECT = 1,        // handled on the receiver thread
  ZVC_FLAG_FAILED_OK = 2,     // to and from a failed incarnation; may reconnect
  ZVC_FLAG_BEFORE_JOIN = 4,   // served before the node has joined the group
};

// Receive classes of messages: the registry hands one to every registered
// type, after the fixed ones, so that none is ever past ZVC_MAX_MSG_CLASSES.
enum : uint32_t {
  ZVC_CLASS_UNREGISTERED = 0,
  ZVC_CLASS_GETDATA = 1,
  ZVC_CLASS_RESERVED = 2,  // the other reserved types
  ZVC_FIRST_MSG_CLASS = 3,
};
constexpr int ZVC_MAX_MSG_CLASSES = ZVC_FIRST_MSG_CLASS + MAX_SERVICES * MAX_MSG_TYPES;

struct RpcContext;
using ZvcHandler = Errno (*)(RpcContext* ctx, char* data);

// One row of a service's message table, indexed by message type; tables are
// written in the keyed form of MsgTable.h.
struct ZvcMsgDesc {
  ZvcHandler handler;  // may be absent
  const char* name;
  uint32_t flags;
};

class ServiceRegister {
 public:
  ServiceRegister() = default;
  ~ServiceRegister();
  ServiceRegister(const ServiceRegister&) = delete;
  ServiceRegister& operator=(const ServiceRegister&) = delete;

  // The same (service, version) again replaces its table and keeps the class
  // numbers it was given; a type's flags never change once set.
  Errno registerService(uint16_t service, uint16_t version, uint8_t nTypes,
                        const ZvcMsgDesc* table);
  Errno insert(uint16_t service, uint16_t version, uint16_t nTypes, const ZvcMsgDesc* table);

  const char* msgName(uint16_t service, uint8_t type) const;
  uint32_t classify(const ZvcMsgHeader* h) const;
  uint32_t handlerFlags(uint16_t service, uint8_t type) const;

  // The lookup's own failure is the result (93 service or version, 95 type
  // or handler); the handler's result goes to err.
  Errno handleMsg(RpcContext* ctx, char* data, Errno& err);

  // The handler of getData requests (the RPC layer's); 95 while absent.
  Errno (*getDataHandlerP)(RpcContext* ctx, char* data) = nullptr;

 private:
  struct Registration {
    Registration* next;
    uint16_t version;
    uint8_t nTypes;
    const ZvcMsgDesc* table;
  };
  const Registration* find(uint16_t service, uint16_t version) const;

  Registration* lists_[MAX_SERVICES] = {};  // newest first
  uint32_t classes_[MAX_SERVICES][MAX_MSG_TYPES] = {};
  uint32_t handlerFlagsP_[MAX_SERVICES][MAX_MSG_TYPES] = {};
  uint32_t nextClass_ = ZVC_FIRST_MSG_CLASS;
};

extern ServiceRegister services;

Errno zvcRegisterService(uint16_t service, uint16_t version, uint8_t nTypes,
                         const ZvcMsgDesc* table);
const char* zvcMsgName(uint16_t service, uint8_t type);
uint32_t zvcClassify(const ZvcMsgHeader* h);
uint32_t zvcGetMsgHandlerFlags(uint16_t service, uint8_t type);
uint32_t zvcGetMsgHandlerFlags(const ZvcMsgHeader* h);
