#pragma once
// The daemon's command message queue: a System V queue on which command
// programs post command requests and the daemon's stop signal posts its
// shutdown message. The daemon and the command programs both include this
// header; it is the one place where a message's bytes meet the system's
// message buffer.
//
// A message begins with MessageHeader, whose first 4 bytes double as the
// System V message type. On this platform that type is a 64-bit long, so a
// message never goes to msgsnd as it lies in memory: MsgQueueBuf carries the
// first 4 bytes, read as one native 32-bit word and zero-extended, in mtype,
// and the rest of the message in mtext. Since the kind byte (the word's low
// byte) is never 0, the type is always positive.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"

constexpr uint32_t MsgQueueKey = 0x9283A0D2;
// Owner write only: the queue belongs to root, and only root may post.
constexpr int MsgQueueMode = 0200;
// The daemon's receive buffer; no message is longer.
constexpr int MsgQueueMaxMessage = 264;

enum : uint8_t {
  MsgKindShutdown = 2,
  MsgKindCommand = 3,
};

// Native byte order throughout.
struct MessageHeader {
  uint8_t kind;        // MsgKindShutdown or MsgKindCommand, never 0
  uint8_t cmdCode;     // the command's code; 0 in a shutdown message
  uint16_t senderPid;  // low 16 bits of the sender's pid, set by SendMessage
  uint32_t sessionId;  // the daemon session id, set by SendMessage
};
static_assert(sizeof(MessageHeader) == 8);
static_assert(offsetof(MessageHeader, cmdCode) == 1);
static_assert(offsetof(MessageHeader, senderPid) == 2);
static_assert(offsetof(MessageHeader, sessionId) == 4);

constexpr int InitMessageFixed = 32;
constexpr int InitMessageNameMax = MsgQueueMaxMessage - InitMessageFixed;

// A command program's request.
struct InitMessage {
  MessageHeader hdr;      // kind MsgKindCommand
  int32_t replyQueue;     // -1, or a queue on which the daemon acknowledges
  sockaddr_in listenAddr; // the program's listening address, network order
  uint32_t clientPid;     // the program's full pid
  char name[InitMessageNameMax];  // file system, device or cluster; may be empty
};
static_assert(sizeof(sockaddr_in) == 16);
static_assert(offsetof(InitMessage, replyQueue) == 8);
static_assert(offsetof(InitMessage, listenAddr) == 12);
static_assert(offsetof(InitMessage, clientPid) == 28);
static_assert(offsetof(InitMessage, name) == InitMessageFixed);
static_assert(sizeof(InitMessage) == MsgQueueMaxMessage);

// msgsnd/msgrcv's buffer on x86_64: a long type, then the text.
struct MsgQueueBuf {
  int64_t mtype;
  uint8_t mtext[MsgQueueMaxMessage - 4];
};
static_assert(sizeof(long) == sizeof(int64_t));
static_assert(offsetof(MsgQueueBuf, mtext) == 8);
static_assert(sizeof(MsgQueueBuf::mtext) == MsgQueueMaxMessage - 4);

// The first 4 bytes of a message as the queue's type word.
uint32_t msgTypeWord(const void* message);
// A message of length bytes (8 to MsgQueueMaxMessage) into the buffer; the
// text length for msgsnd is length - 4.
void msgToQueueBuf(const void* message, int length, MsgQueueBuf* buf);
// A received buffer with textLength bytes of text back into message form;
// returns the message length (textLength + 4).
int queueBufToMsg(const MsgQueueBuf* buf, int textLength, void* message);

// The refusal record on a command's reply queue.
struct CmdReplyText {
  int32_t marker;     // -1
  uint32_t result;    // 12 for a refusal, 0 for an acknowledgement
  uint32_t clientPid;
};
static_assert(offsetof(CmdReplyText, result) == 4);
static_assert(offsetof(CmdReplyText, clientPid) == 8);
static_assert(sizeof(CmdReplyText) == 12);

// Words of the shared segment header that the queue code reads and writes.
// They point at private words before the segment is laid out; the segment
// layout points them at the header's words, and a command program at the
// words of the segment it attached.
struct MsgQueueWords {
  uint32_t* key;
  int32_t* id;         // -1 when there is no queue
  uint32_t* sessionId;
};
extern MsgQueueWords* MsgQueueWordsP;

// The bodies that messages start; null until their owners register them.
// handleCmdMsgHook owns and frees its argument. closeFSHook does not return
// in the daemon.
extern void (*handleCmdMsgHook)(void* initMessage);
extern void (*closeFSHook)(void* unused);
// Tells a program that waits on its listening address that the command will
// not run. The default connects back and sends the done record with 12.
extern void (*cmdRefuseConnectionHook)(const InitMessage* request);
void CmdRefuseConnectionDefault(const InitMessage* request);

Errno CreateMsgQueue();
Errno SendMessage(void* message, int length);
void HandleMessage(void* message, int length);
void CmdNoCortn(const InitMessage* request);
// Receives one message of any type into hdr (size bytes of room); wait 0
// returns at once when none is queued. *len is the message length, or 0.
Errno CallGetMessage(MessageHeader* hdr, int size, unsigned wait, int* len);

