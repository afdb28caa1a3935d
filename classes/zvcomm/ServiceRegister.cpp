/*
 * Keeps message tables in a linked list per service number and dispatches incoming messages
 * through them. Registration enters a table under its service and version, hands out receive
 * classes and records handler flags; the lookups then only read that state. Classes and flags are
 * kept per service and message type, shared by the service's versions, whereas a handler is picked
 * by exact version. No lock is taken here, so a registration must not overlap with lookups.
 */
#include "classes/zvcomm/ServiceRegister.h"

#include <new>

#include "classes/zvcomm/RpcContext.h"
#include "logger/ErrorLog.h"
#include "tasking/threads/Thread.h"

ServiceRegister services;

namespace {

const char* reservedName(uint8_t type) {
  switch (type) {
    case MSGT_CONNECT: return "connect";
    case MSGT_GETDATA: return "getData";
    case MSGT_HANDLER_ERROR: return "handlerError";
    case MSGT_INTERNAL_ERROR: return "internalError";
    case MSGT_REPLY: return "reply";
    default: return "unknown message";
  }
}

// Reserved types have no table row to carry flags, so theirs are fixed here; those that are
// neither connect nor a reply get none.
uint32_t reservedFlags(uint8_t type) {
  if (type == MSGT_CONNECT) return ZVC_FLAG_BEFORE_JOIN;
  if (MSGT_IS_REPLY(type)) return ZVC_FLAG_DIRECT | ZVC_FLAG_BEFORE_JOIN;
  return 0;
}

}  // namespace

ServiceRegister::~ServiceRegister() {
  for (Registration*& head : lists_)
    while (head != nullptr) {
      // The head moves on before the delete because the link goes away with the entry. The tables
      // are not freed: the registry only borrows them.
      Registration* r = head;
      head = r->next;
      delete r;
    }
}

const ServiceRegister::Registration* ServiceRegister::find(uint16_t service,
                                                          uint16_t version) const {
  if (service >= MAX_SERVICES) return nullptr;
  for (const Registration* r = lists_[service]; r != nullptr; r = r->next)
    if (r->version == version) return r;
  return nullptr;
}

// The new entry becomes the list head, and with it the one msgName reads. Class numbers run on
// across services: if the first table has 4 types it takes 3 to 6, and the next starts at 7.
Errno ServiceRegister::insert(uint16_t service, uint16_t version, uint16_t n,
                              const ZvcMsgDesc* table) {
  LOGASSERT(n <= MAX_MSG_TYPES);
  Registration* r =
      new (std::nothrow) Registration{lists_[service], version, static_cast<uint8_t>(n), table};
  if (r == nullptr) return E_NOMEM;
  lists_[service] = r;
  for (int i = 0; i < n; i++) classes_[service][i] = nextClass_++;
  return E_OK;
}

Errno ServiceRegister::registerService(uint16_t service_no, uint16_t version, uint8_t nTypes,
                                       const ZvcMsgDesc* table) {
  LOGASSERT(service_no < MAX_SERVICES);
  const uint16_t service = service_no;
  Registration* same = const_cast<Registration*>(find(service, version));
  if (same != nullptr) {
    LOGASSERT(nTypes <= MAX_MSG_TYPES);
    // The entry is changed in place and points at the caller's table, which must therefore outlive
    // its registration.
    same->nTypes = nTypes;
    same->table = table;
  } else {
    Errno err = insert(service, version, nTypes, table);
    if (err != E_OK) return err;
  }
  uint32_t* handlerFlagsP = handlerFlagsP_[service];
  for (int i = 0; i < nTypes; i++) {
    const uint32_t flags = table[i].flags;
    // The row belongs to the service, not to one version, so versions must agree on a type's
    // flags. Zero counts as not yet set.
    LOGASSERT(handlerFlagsP[i] == 0 || handlerFlagsP[i] == flags);
    handlerFlagsP[i] = flags;
  }
  return E_OK;
}

const char* ServiceRegister::msgName(uint16_t service, uint8_t type) const {
  if (MSGT_IS_RESERVED(type)) return reservedName(type);
  if (service >= MAX_SERVICES || lists_[service] == nullptr) return "unknown service";
  // No version is passed in, so the newest registration supplies the name.
  const Registration* r = lists_[service];
  return type < r->nTypes ? r->table[type].name : "unknown message";
}

uint32_t ServiceRegister::classify(const ZvcMsgHeader* h) const {
  // getData is itself a reserved type and must be tested first, or it would fall into
  // ZVC_CLASS_RESERVED.
  if (h->msg_type == MSGT_GETDATA) return ZVC_CLASS_GETDATA;
  if (MSGT_IS_RESERVED(h->msg_type)) return ZVC_CLASS_RESERVED;
  if (h->service >= MAX_SERVICES || h->msg_type >= MAX_MSG_TYPES) return ZVC_CLASS_UNREGISTERED;
  // An entry that was never filled is zero, which is ZVC_CLASS_UNREGISTERED.
  return classes_[h->service][h->msg_type];
}

uint32_t ServiceRegister::handlerFlags(uint16_t service, uint8_t type) const {
  if (type >= MAX_MSG_TYPES) return reservedFlags(type);
  if (service >= MAX_SERVICES) return 0;
  return handlerFlagsP_[service][type];
}

// err is written only when a handler ran, so a caller has to look at the returned value first.
Errno ServiceRegister::handleMsg(RpcContext* ctx, char* data, Errno& err) {
  const ZvcMsgHeader& h = ctx->hdr;
  if (MSGT_IS_RESERVED(h.msg_type)) {
    if (h.msg_type != MSGT_GETDATA || getDataHandlerP == nullptr) return E_OPNOTSUPP;
    err = getDataHandlerP(ctx, data);
    return E_OK;
  }
  const Registration* r = find(h.service, h.version);
  if (r == nullptr) return E_PROTONOSUPPORT;
  if (h.msg_type >= r->nTypes || r->table[h.msg_type].handler == nullptr)
    return E_OPNOTSUPP;
  // A table handler gets null instead of a buffer when the message has no body.
  err = r->table[h.msg_type].handler(ctx, h.msg_len == 0 ? nullptr : data);
  return E_OK;
}

namespace {

const char* handlerThreadMsgName(uint16_t service, uint8_t type) {
  const char* name = services.msgName(service, type);
  return name != nullptr ? name : "unknown message";
}

// A handler thread's name in dumps is the message it serves, from the
// program's start, before any thread reads it.
[[maybe_unused]] const bool handlerNamesFromTables =
    (threadMsgNameHook = handlerThreadMsgName, true);

}  // namespace

Errno zvcRegisterService(uint16_t service, uint16_t version, uint8_t nTypes,
                         const ZvcMsgDesc* table) {
  return services.registerService(service, version, nTypes, table);
}
const char* zvcMsgName(uint16_t service, uint8_t type) { return services.msgName(service, type); }
uint32_t zvcClassify(const ZvcMsgHeader* h) { return services.classify(h); }
uint32_t zvcGetMsgHandlerFlags(uint16_t service, uint8_t type) {
  return services.handlerFlags(service, type);
}
uint32_t zvcGetMsgHandlerFlags(const ZvcMsgHeader* h) {
  return services.handlerFlags(h->service, h->msg_type);
}
