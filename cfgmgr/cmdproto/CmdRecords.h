#pragma once
// The records of a command's dialogue on the command connection, as the
// daemon writes them and the command program reads them (and back). Every
// integer is big-endian; an IPv4 address keeps its network order.
//
// Stream header (16 bytes): the first bytes of every record the daemon sends
//   0 u8 3                1 u8 record type (CmdRecordType)      2..3 zero
//   4 u32 word1: the greeting's nonce, high half; else 0
//   8 u32 value: the result (11), the callback's argument (13), the address
//         of the node that connects next (9; 0 when none is named), the
//         greeting's nonce, low half; else 0
//   12 u32 the program's pid (0, 8, 9, 11, 12); else 0
//
// Print parameters (24 bytes), after the header of records 1 to 7 and 10
//   0 set   4 number   8 format length with its NUL (>= 1)
//   12 argument bytes (fixed-size values and string length words)
//   16 string bytes (the string texts with their NULs)   20 reply limit
// then the format (or the text to edit) and the arguments in the order of
// the format's conversions (CmdFormat.h). A record is at most CmdRecordMax.
//
// Answer header (12 bytes), the program's answer to records 3 to 7 and 10
//   0 the record type answered   4 error (0 or an errno value)
//   8 the yes/no answer (3), or the length of the text that follows
//
// Data header (16 bytes), the program's answer to records 8, 9 and 12
//   0 command code (8, 12) or 9   4 argc (8), else 0
//   8 length of the data that follows (8, 12); the port the program now
//     listens on (9; 0: it keeps its listener)   12 the program's pid
//
// The request on the message queue (InitMessage, tasking/ipc/MsgQueue.h)
// carries the dialogue's token in its address's eight spare bytes
// (sin_zero), big-endian; only the daemon that took the request from the
// root-only queue (and the nodes it forwards it to) knows it. Neither side
// ever sends it: a connection opens with a handshake in which each side
// proves that it knows the token over the other side's fresh nonce, so a
// process that took over the program's port learns nothing it can use.
//   daemon -> program  the greeting (record 0): the daemon's nonce, the pid
//   program -> daemon  proof (40 bytes): 0 u64 the program's nonce,
//                      8 the program's MAC (32 bytes)
//   daemon -> program  the daemon's MAC (32 bytes)
// A MAC is HMAC-SHA-256 keyed with the token (8 bytes, big-endian) over
// (21 bytes): u8 side (1 program, 2 daemon), the u64 nonce of the other
// side, the u64 nonce of its own side, the u32 pid. Either side closes a
// connection whose MAC is wrong or does not come within CmdHandshakeMs.

#include <netinet/in.h>

#include <cstdint>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Errno.h"

enum CmdRecordType : uint8_t {
  CmdRecGreeting = 0,
  CmdRecPrintOut = 1,
  CmdRecPrintErr = 2,
  CmdRecYesNo = 3,
  CmdRecLine = 4,
  CmdRecLocaleText = 5,
  CmdRecCatalogText = 6,
  CmdRecErrorText = 7,
  CmdRecArgs = 8,
  CmdRecReconnect = 9,
  CmdRecEdit = 10,
  CmdRecDone = 11,
  CmdRecDescFile = 12,
  CmdRecCallback = 13,
};

constexpr uint8_t CmdRecordMark = 3;
constexpr int CmdStreamHeaderSize = 16;
constexpr int CmdPrintParamsSize = 24;
constexpr int CmdPrintRecordFixed = CmdStreamHeaderSize + CmdPrintParamsSize;
constexpr int CmdAnswerHeaderSize = 12;
constexpr int CmdDataHeaderSize = 16;
// A print, question or locale record is built in one buffer of this size.
constexpr int CmdRecordMax = 4060;
// The catalogue text that asks whether the program's catalogue has a message.
constexpr const char* CmdCatalogProbe = "mAgIc";
// Texts of records 5 to 7 that a program sends whole; longer ones are
// answered with error 12.
constexpr int CmdAnswerTextMax = 126;

// Bounds on what a peer may announce before anything is allocated for it.
constexpr uint32_t CmdMaxArgBytes = 1u << 20;   // argument vector (8)
constexpr uint32_t CmdMaxArgCount = 65536;
constexpr uint32_t CmdMaxDescBytes = 1u << 22;  // descriptor file (12)
constexpr uint32_t CmdMaxBlockBytes = 1u << 24; // length-prefixed blocks
constexpr uint32_t CmdMaxTextBytes = 4096;      // answers of records 5 to 7

struct CmdStreamHeader {
  uint8_t type = 0;
  uint32_t word1 = 0;
  uint32_t value = 0;
  uint32_t pid = 0;
};

struct CmdPrintParams {
  uint32_t set = 0;
  uint32_t number = 0;
  int32_t formatLength = 0;
  int32_t argSize = 0;
  int32_t stringSize = 0;
  uint32_t replyLimit = 0;
};

struct CmdAnswerHeader {
  uint32_t type = 0;
  uint32_t error = 0;
  uint32_t value = 0;
};

struct CmdDataHeader {
  uint32_t code = 0;
  uint32_t count = 0;
  uint32_t length = 0;
  uint32_t pid = 0;
};

void encodeStreamHeader(const CmdStreamHeader& h, uint8_t out[CmdStreamHeaderSize]);
// False when the first byte is not the record mark.
bool decodeStreamHeader(const uint8_t in[CmdStreamHeaderSize], CmdStreamHeader* h);

void encodePrintParams(const CmdPrintParams& p, uint8_t out[CmdPrintParamsSize]);
void decodePrintParams(const uint8_t in[CmdPrintParamsSize], CmdPrintParams* p);

void encodeAnswerHeader(const CmdAnswerHeader& a, uint8_t out[CmdAnswerHeaderSize]);
void decodeAnswerHeader(const uint8_t in[CmdAnswerHeaderSize], CmdAnswerHeader* a);

void encodeDataHeader(const CmdDataHeader& d, uint8_t out[CmdDataHeaderSize]);
void decodeDataHeader(const uint8_t in[CmdDataHeaderSize], CmdDataHeader* d);

// The greeting of a connection to the program of pid, with the daemon's nonce.
CmdStreamHeader cmdGreeting(uint64_t nonce, uint32_t pid);
uint64_t cmdGreetingNonce(const CmdStreamHeader& h);

constexpr int CmdMacSize = 32;
constexpr int CmdProofSize = 8 + CmdMacSize;
// How long either side waits for the other's part of the handshake.
constexpr int CmdHandshakeMs = 3000;

enum class CmdSide : uint8_t { Program = 1, Daemon = 2 };

// A fresh random number, never 0: a nonce, or a dialogue's token.
uint64_t cmdNonce();
// The MAC that side sends: ownNonce is its own, otherNonce the other side's.
void cmdMac(CmdSide side, uint64_t token, uint64_t otherNonce, uint64_t ownNonce, uint32_t pid,
            uint8_t out[CmdMacSize]);
// The program's proof, and the check of a received one against the token.
void encodeProgramProof(uint64_t token, uint64_t daemonNonce, uint64_t programNonce, uint32_t pid,
                        uint8_t out[CmdProofSize]);
bool programProofValid(const uint8_t in[CmdProofSize], uint64_t token, uint64_t daemonNonce,
                       uint32_t pid, uint64_t* programNonce);
bool daemonMacValid(const uint8_t in[CmdMacSize], uint64_t token, uint64_t daemonNonce,
                    uint64_t programNonce, uint32_t pid);

// The dialogue's token in a request's address, and back.
uint64_t cmdRequestToken(const sockaddr_in& addr);
void setCmdRequestToken(sockaddr_in* addr, uint64_t token);

