#pragma once
// Results of the runtime. 0 is success; values below 200 are the host's errno
// values, values from 200 up are the system's own codes (catalogue texts,
// classes/basic/ErrnoText.cpp). Every code the tree names is defined here,
// once, under one name; where a code means more than one thing, its comment
// says what each layer means by it.

#include <cstdint>

using Errno = int;

enum : Errno {
  E_OK = 0,
  E_PERM = 1,             // also: the inode file cannot grow
  E_NOENT = 2,            // also: a reply or pull for no pending RPC; no token domain
  E_COPYSET = 3,          // a token reply is a copyset: revoke from its holders and ask again
  E_INTR = 4,
  E_IO = 5,
  E_NXIO = 6,             // a disk index outside the file system's disks
  E_2BIG = 7,             // a record runs past its buffer, a line or a table is full; an
                          // operation's six buffer slots are taken
  E_BADF = 9,             // the allocation manager does not know the cursor named
  E_CHILD = 10,           // also: a helper thread could not be started
  E_AGAIN = 11,           // also: a node address that failed its check
  E_NOMEM = 12,
  E_ACCES = 13,           // a command connection whose peer did not prove the request's token
  E_FAULT = 14,
  E_BUSY = 16,            // also: a protocol refused while recovery runs
  E_EXIST = 17,           // also: a group change with a sequence number already seen
  E_NODEV = 19,           // no such file system or device, or its cluster is not usable
  E_NOTDIR = 20,          // also: a directory whose size is 0
  E_ISDIR = 21,
  E_INVAL = 22,
  E_NFILE = 23,           // a snapshot table smaller than the snapshots in use
  E_MFILE = 24,           // no room for one more socket in the receiver's poll array
  E_TXTBSY = 26,          // a file that data shipping serves opened to change it
  E_FBIG = 27,            // more reply data than the preset buffer holds; a log replica smaller
                          // than the log in use; no room for a name in a directory block, or a
                          // directory that cannot grow
  E_NOSPC = 28,           // also: no room for a descriptor replica
  E_ROFS = 30,
  E_MLINK = 31,           // a link or a subdirectory more than a file's highest link count takes
  E_PIPE = 32,
  E_RANGE = 34,
  E_NAMETOOLONG = 36,
  E_NOLCK = 37,           // too many record-lock ranges in a file
  E_NOSYS = 38,           // also: a feature that is not enabled
  E_NOTEMPTY = 39,        // a directory removed while it holds names
  E_WOULDBLOCK = 41,      // no mailbox free, or a lock or token, and the caller may not wait
  E_IDRM = 43,            // the daemon's message queue is gone
  E_NOTMOUNTED = 46,      // the daemon has no such mount: an unmount finds nothing to do; on the
                          // kernel side, a block lock whose fetch left no usable data
  E_RESTART = 85,         // retry after a token server change or recovery
  E_BADMSG = 74,          // bad magic, a refused connect request, a short command transfer or pull
  E_MSGSIZE = 90,         // a length over the limit; a block too small for a log replica's header
  E_PROTONOSUPPORT = 93,  // service or version not registered
  E_OPNOTSUPP = 95,       // message type not registered or without handler
  E_AFNOSUPPORT = 97,
  E_NETDOWN = 100,        // no usable network interface
  E_OLD_DAEMON_RUNNING = 101,    // start-up: an earlier daemon still holds the segment
  E_SHSEG_NO_MEMORY = 103,       // start-up: the shared segment could not be had
  E_CONNRESET = 104,      // the peer closed; a command from another process; no segment defined
  E_TIMEDOUT = 110,       // also: not joined (yet) to the group asked for
  E_ALREADY = 114,        // a node already listed; a region already free
  E_INPROGRESS = 115,     // the crossing connect that gives way; a log wrap helper with no more work
  E_STALE = 116,          // the daemon is not there, or not serving; a stale cache entry
  E_DQUOT = 122,          // also: the configuration manager's node is not in the node list
  E_CANCELED = 125,       // also: no cluster configuration; no open disk for a descriptor replica
  E_NOT_FORMATTED = 126,  // no label or descriptor of this system on the disk
  E_NO_CONNECTION = 127,  // cannot establish connection
  E_SHSEG_KERNEL_REFUSED = 128,  // start-up: the module refused the segment
  E_KERNEL_IO_DONE = 129,        // a completion the module counts as success
  E_OWNERDEAD = 130,      // a system-file lock from a node that is not (or no longer) the manager;
                          // a migrate range taken over meanwhile
  E_PAST_EOF = 139,       // a pager's access at or beyond the file size

  E_NEED_DAEMON = 201,    // the token does not permit a kernel lock, or the object is not valid
  E_SECTOR_SIZE = 202,    // device sector size differs
  E_DEVICE_TYPE = 203,    // device type not supported
  E_OBJ_INVALID = 205,    // a cached object's contents must be revalidated
  E_NO_QUOTA = 206,       // no quota applies to the owner: not a failure
  E_DISK_STOPPED = 208,   // disk (or Paxos disk) not open
  E_NOT_STARTED = 209,    // a replicated I/O that was never started
  E_WRITE_SECTOR0 = 210,  // write to sector 0 refused
  E_DISK_QUIESCED = 211,  // disk quiescing or closed
  E_NO_MGR = 212,         // no file-system manager will be appointed
  E_LOG_FULL = 213,       // no room in the log for a record that may not wait
  E_METADATA = 214,       // request outside the disk, for file-system I/O
  E_CONFIG_INVALID = 215, // configuration invalid or inconsistent between nodes
  E_CMDLINE_REPORTED = 216,  // a command-line error, already reported to the command
  E_DISK_DOWN = 217,      // disk reported failed or marked down
  E_TOO_MANY_UNAVAIL = 218,  // no usable replica, or a write missed the newest one
  E_REPL_FG_LIMIT = 219,  // a block got fewer copies than asked, as many as its failure groups allow
  E_REPL_NO_SPACE = 220,  // a block got fewer copies than asked and than its failure groups allow
  E_ALLOC_FIRST_FAILED = 221,  // a block's first copy failed under the strictest placement
  E_REPL_UNAVAIL = 222,   // no copy on a readable disk, or one copy replaced by one that is
  E_CONFIGCHANGE = 223,   // the log's replica set changed under an operation
  E_NO_LOG = 224,         // the file system has no log here: not mounted for writing
  E_LOG_RECOVERY = 225,
  E_DATA_LOST = 226,      // the block's replicas are lost
  E_SNAP_INODE_FILE = 228,  // a snapshot's (or the file system's) inode file is not available
  E_LOG_RECOVERY2 = 229,  // also: the spare's disk failed during a log migration
  E_NOT_LEADER = 231,     // not the configuration manager; a refused protocol message; no domain
  E_VERSION = 232,        // version outside the message's window
  E_NODE_FAILED = 233,    // the node failed, is unreachable, or the socket broke
  E_INCOMPLETE = 234,     // a block that replay rewrote is not complete
  E_NOT_METANODE = 235,   // the asked node is not (or no longer) the file's metanode
  E_SGDESC_INCOMPATIBLE = 236,  // a descriptor format this daemon cannot use; an ACL data file of another version
  E_NO_BLOCK_ADDR = 238,  // the block has no address of its own: a hole, or not copied into the snapshot
  E_NOT_CACHED = 239,     // a byte range this node's token does not cover
  E_BR_LOCK_HELD = 240,   // an operation holds a byte-range lock of another block already
  E_STALE_SEQ = 242,      // a token request not newer than the one the server accepted
  E_OPLOCK_BREAK = 243,   // an SMB oplock must be broken before the file can be opened
  E_TOO_MANY_NODES = 247,
  E_NOT_A_MEMBER = 248,   // a sender outside the group, of another group or incarnation
  E_FS_DELETED = 253,
  E_ALLOC_TOO_HARD = 252, // an allocation the map gave up as too hard
  E_DATA_SHIPPING = 254,  // the file is in data-shipping mode: done at its metanode
  E_NOT_TOKEN_SERVER = 301,  // this node is not the domain's token server
  E_REVOKE_PENDING = 302,    // a revoke of the same lock object is queued already
  E_LATER = 303,          // handler answers later
  E_CONN_BROKEN = 304,    // connection broken, failure notice pending
  E_LATER2 = 306,         // handler answers later: the request was queued
  E_DAEMON_DEATH = 307,   // a kernel wait ended by the daemon's death; an NSD server shutting down
  E_MUST_WAIT = 308,      // the operation would have to wait
  E_FILE_MUST_BE_COPIED = 310,  // an older snapshot holds its own inode block: the file must be copied whole
  E_NSD_MOVED = 311,      // the NSD is served by another node now: ask it which
  E_RESTORE_PENDING = 312,  // a snapshot's restore is unfinished: only a restricted mount may go on
  E_ALLOC_SHIP = 320,     // allocate on another node: the one the allocation manager named
  E_SNAP_NOT_PERMITTED = 314,  // not permitted in a snapshot: a name the snapshot directory takes, a write mode on a snapshot file
  E_NSD_REMOTE = 315,     // an NSD request from a node of another cluster
  E_REVOKE_KEPT = 317,    // a revoke callback keeps the token for now; told to the requester
  E_PYXOLON_LOCK = 318,   // the file is locked by the SAN metadata controller
  E_SNAP_NOT_SAME_FILE = 319,  // a snapshot file's next newer version is not the same file
  E_AGAIN_MSG = 321,      // framing: call again
  E_SGDESC_BLOCK_SIZE = 323,    // a full block above the page pool's largest buffer
  E_PANIC = 666,          // the file system panicked
  E_PANIC_NO_UNMOUNT = 667,  // a panic that prints but leaves the exceptions alone
  E_NO_QUORUM = 668,      // cluster membership lost: no quorum, or no valid disk lease
  E_RQLD_INACTIVE = 671,  // a descriptor replica kept outside the disks: none is served
  E_CONN_INCOMPATIBLE = 673,
  E_OPLOCK_BUSY = 674,    // the oplock token is busy: the oplock is not granted now
  E_DM_WAIT_ENDED = 678,
  E_SIZE_CHANGED = 681,   // a write that checks the file size found another
  E_CHALLENGE_LATE = 692,  // also: the file cache found no file to steal for a new one
  E_CONN_REFUSED = 693,   // the destination node refused the connection
  E_CONN_WRONG_TARGET = 694,
  E_CONN_WRONG_GID = 698,     // the accepting node is of another group
  E_CONN_QUORUM_LOSS = 699,   // the accepting node is losing its quorum
  E_SEC_HANDSHAKE = 703,  // the client handshake failed
  E_NSD_BAD_REPLY = 705,  // an NSD reply shorter or longer than its record
  E_UNFENCE_FAILED = 707,
  // An SMB open's share mode conflicts with a node's opens; a holder that
  // answers a revoke so lets the requester's pass go on.
  E_SHARE_CONFLICT = 708,
  E_LEASE_EXPIRED = 714,  // this node's lease expired and the caller may not wait
  E_CONN_NOT_IN_LIST = 717,
  E_CONN_DEADLINE = 718,      // the accepting node is about to declare this one failed
  E_CONN_NO_CLUSTER = 719,    // the accepting node has no cluster configuration
  E_SEC_CONFIG = 720,     // security configuration inconsistent or unavailable
  E_SEC_LIBRARY = 721,    // the TLS library or one of its functions is missing
  E_SEC_CONTEXT = 722,    // no TLS context could be made
  E_SEC_WANT_WRITE = 723, // a non-blocking step waits for room to write
  E_SEC_WANT_READ = 724,  // ... or for input
  E_FS_RENAMED = 725,
  E_SEC_NOT_AUTHORIZED = 726,
  E_SEC_CONNECT = 727,    // the connecting side's handshake failed
  E_PARTLY_FENCED = 728,  // a fence hook fenced only some of its disks
  E_SEC_SHUTDOWN = 729,   // the orderly shutdown failed or took too many calls
};
