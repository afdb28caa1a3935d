#pragma once
// Node communication's mutexes and the one order in which they are taken,
// by the names the dumps show. Their ranks (tasking/sync/LockRanks.h, in the
// cluster band) follow this order; debug builds check it.
//
// Transport: the table's "TcpConnTab", then a connection's "TcpConn", then
// the receiver's "TcpReceiver" (rcvMutex), then "TCP Socket" (sockMutex);
// "TcpConn" or "TcpReceiver" before a worker's "RcvWorker", before the
// receive pool's "RcvPool" (an idle worker takes the pool's mutex inside its
// own); "AuthMutex" is always the last lock taken.
//   - The receiver thread releases "TcpReceiver" before it takes any
//     "TcpConn", and waits for readiness holding neither; the pool's
//     service_messageM is entered with "TcpReceiver" held and releases it
//     before it takes a "TcpConn".
//   - A thread doing socket I/O on a connection releases "TcpConn" for the
//     transfer and counts itself in ioCount.
//   - The thread that waits for a connection's authentication holds no
//     other lock of the transport.
//   - "Security library mutex" is taken only around loading the TLS
//     library; a session is used by one thread at a time (the connecting
//     thread, or the receiver thread on the accepting side).
//
// RPC layer: "PendMsgTab" before "MsgRecord". Neither is held while the
// transport sends or while a handler runs; callbacks run without either.
// The receiver thread takes both, after "TcpReceiver", when a reply's header
// names the buffer that its data goes to (PendMsgTab::claimReplyBuffer).
//
// Refusals (MsgTable.cpp): the summaries' flush lock before the table of
// refusal causes; both are taken with no lock of this layer held (a
// handler's refusal, the receiver's periodic check with "TcpReceiver"
// released), and nothing is taken or logged under the table's.
