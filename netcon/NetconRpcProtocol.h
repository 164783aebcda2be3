/*
 * Wire format of the local RPC between an application (through the client or
 * intercept library) and a network's user-space stack port.
 *
 * Usable from C and C++. Both ends run on the same machine: every integer is
 * in host byte order, except the port number inside a socket address, which
 * is big-endian as in struct sockaddr_in.
 *
 * Transport: a Unix-domain stream socket at the port's RPC path
 * (NETCON_RPC_PATH_FORMAT with the network id). There is no length prefix:
 * every request has a fixed size given by its command (NETCON_RPC_SIZE_*),
 * so a client writes each request whole, in one write(). The port reads
 * the socket as a stream of such requests: several in one read are handled
 * one after another, and one that a read cut off is completed by the next.
 * An unknown command cannot be framed: the bytes read with it are dropped.
 *
 * Descriptors: the port makes a Unix socketpair per TCP socket and passes one
 * end to the application with SCM_RIGHTS (one data byte 0, one descriptor).
 */
#ifndef KV_NETCON_RPC_PROTOCOL_H
#define KV_NETCON_RPC_PROTOCOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* RPC path: printf format taking the network id as unsigned long long, giving
 * "/tmp/.kvnc_" and 16 lowercase hexadecimal digits. It is also the port's
 * name. NETCON_RPC_PATH_MAX includes the terminating NUL. */
#define NETCON_RPC_PATH_PREFIX "/tmp/.kvnc_"
#define NETCON_RPC_PATH_FORMAT "/tmp/.kvnc_%.16llx"
#define NETCON_RPC_PATH_MAX 28

/* A service also listens in this directory of its home, as the network id
 * in 16 lowercase hexadecimal digits; the control interface names the path a
 * port answers on ("portDeviceName"), and the query tool's launcher passes
 * it on in KELVORIN_INTERCEPT_RPC_PATH. */
#define NETCON_RPC_HOME_DIRECTORY "rpc.d"
#define NETCON_RPC_PATH_VARIABLE "KELVORIN_INTERCEPT_RPC_PATH"

/* Largest amount of bytes the port reads from an RPC socket at once. */
#define NETCON_RPC_READ_MAX 131072

/* Commands (request byte at offset 32, signed 8-bit). Any other value is
 * ignored by the port. */
#define RPC_CONNECT 1  /* app -> port; reply: RPC_RETVAL, now or later     */
#define RPC_BIND 8     /* app -> port; reply: RPC_RETVAL                   */
#define RPC_LISTEN 10  /* app -> port; reply: RPC_RETVAL                   */
#define RPC_SOCKET 11  /* app -> port; reply: a passed descriptor, or on
                        * failure a descriptor-less byte 0 then RPC_RETVAL */
#define RPC_MAP 20     /* app -> port; no reply                            */
#define RPC_MAP_REQ 21 /* app -> port; reply: RPC_RETVAL 1 mapped, 0 not   */
#define RPC_RETVAL 22  /* port -> app: the 9-byte return value             */

/* Request header, 33 bytes, common to every command. */
#define NETCON_RPC_TIMESTAMP_SIZE 20
#define NETCON_RPC_HEADER_SIZE 33
#pragma pack(push, 1)
typedef struct NetconRpcHeader {
    int32_t pid;       /* offset 0: calling process                        */
    int32_t tid;       /* offset 4: calling thread                         */
    int32_t rpc_count; /* offset 8: the application's running call counter */
    char timestamp[NETCON_RPC_TIMESTAMP_SIZE]; /* offset 12: text, NUL-terminated */
    int8_t command;    /* offset 32: RPC_* above                           */
} NetconRpcHeader;

/* Socket address as carried in RPC_CONNECT and RPC_BIND: 16 bytes, laid out
 * like struct sockaddr_in; only family, port and address are read. */
typedef struct NetconRpcSockAddr {
    uint16_t family;   /* AF_INET                                          */
    uint16_t port_be;  /* big-endian port number                           */
    uint8_t addr[4];   /* IPv4 address, first byte first                   */
    uint8_t zero[8];   /* not read                                         */
} NetconRpcSockAddr;

/* RPC_CONNECT and RPC_BIND payload, 28 bytes from offset 33. The descriptor
 * is the application's descriptor of its socket (RPC_CONNECT: not read; the
 * port uses the RPC connection's most recent RPC_SOCKET). */
typedef struct NetconRpcAddrPayload {
    int32_t fd;              /* offset 33                                  */
    NetconRpcSockAddr addr;  /* offset 37, 16 bytes                        */
    uint8_t unused[8];       /* offset 53, not read                        */
} NetconRpcAddrPayload;

/* RPC_LISTEN payload, 12 bytes from offset 33. */
typedef struct NetconRpcListenPayload {
    int32_t fd;          /* offset 33                                      */
    int32_t backlog;     /* offset 37, low 8 bits used                     */
    uint8_t unused[4];   /* offset 41, not read                            */
} NetconRpcListenPayload;

/* RPC_MAP and RPC_MAP_REQ payload, 4 bytes from offset 33: RPC_MAP carries
 * the descriptor number the application received for the passed end;
 * RPC_MAP_REQ the descriptor it asks about. */
typedef struct NetconRpcFdPayload {
    int32_t fd;
} NetconRpcFdPayload;

/* Whole requests, as written by the application in one write(). */
typedef struct NetconRpcSocketMsg {  /* RPC_SOCKET, no payload */
    NetconRpcHeader h;
} NetconRpcSocketMsg;
typedef struct NetconRpcAddrMsg {    /* RPC_CONNECT, RPC_BIND */
    NetconRpcHeader h;
    NetconRpcAddrPayload p;
} NetconRpcAddrMsg;
typedef struct NetconRpcListenMsg {  /* RPC_LISTEN */
    NetconRpcHeader h;
    NetconRpcListenPayload p;
} NetconRpcListenMsg;
typedef struct NetconRpcFdMsg {      /* RPC_MAP, RPC_MAP_REQ */
    NetconRpcHeader h;
    NetconRpcFdPayload p;
} NetconRpcFdMsg;

/* Port -> application return value, 9 bytes in one write(). */
typedef struct NetconRpcRetval {
    int8_t tag;        /* offset 0: RPC_RETVAL                              */
    int32_t retval;    /* offset 1                                          */
    int32_t err;       /* offset 5: errno value (0 on success)              */
} NetconRpcRetval;
#pragma pack(pop)

/* Exact request sizes by command; a request of another size is not one. */
#define NETCON_RPC_SIZE_SOCKET 33
#define NETCON_RPC_SIZE_CONNECT 61
#define NETCON_RPC_SIZE_BIND 61
#define NETCON_RPC_SIZE_LISTEN 45
#define NETCON_RPC_SIZE_MAP 37
#define NETCON_RPC_SIZE_MAP_REQ 37
#define NETCON_RPC_SIZE_RETVAL 9

/* Descriptor passing (port -> application on the RPC socket): one sendmsg()
 * with one data byte 0 and, when a descriptor is passed, one SOL_SOCKET /
 * SCM_RIGHTS control message holding one int. Carries a descriptor:
 *   - the reply to RPC_SOCKET (the application's end of a new socketpair);
 *   - after an accepted connection on a listening socket (below).
 * On RPC_SOCKET failure the byte 0 comes without a descriptor, followed by
 * RPC_RETVAL with -1 and the errno. A port that refuses a new RPC connection
 * (its user holds as many of the service's descriptors as one user may)
 * sends that failure with EMFILE at once, unasked, and closes: the answer to
 * the RPC_SOCKET a client sends first, whether it arrives before the close
 * or meets the closed socket. */
#define NETCON_RPC_FD_BYTE 0

/* Signal byte the port writes on a listening socket's data descriptor when a
 * connection arrives; the new connection's descriptor then follows on the
 * RPC socket through which the listener was created. */
#define NETCON_RPC_SIGNAL_BYTE 'z'

/* Sequence of a TCP socket's life, as the port expects it:
 *   RPC_SOCKET  -> fd passed; app sends RPC_MAP with the number it received.
 *   RPC_CONNECT -> RPC_RETVAL 0/0 when connected, or -1/errno
 *                  (ECONNREFUSED, ETIMEDOUT, ENETUNREACH, ...).
 *   RPC_BIND    -> RPC_RETVAL 0/0, -1/EINVAL (not closed), -1/EADDRINUSE.
 *   RPC_LISTEN  -> RPC_RETVAL 0/0; then per accepted connection: 'z' on the
 *                  listener's data descriptor and a passed fd on the RPC
 *                  socket; app answers with RPC_MAP for the new number.
 * Ending the stream on the data descriptor (close or shutdown for writing)
 * sends FIN; the peer's FIN shows as end of stream on it, and the other
 * direction goes on until it ends too (half-close). A reset after the
 * connection was up also shows only as end of stream. */

/* Closing an RPC connection closes the connection most recently made
 * through it while that one is not yet an open stream (never connected, a
 * connect in progress, or a listener); an open stream goes on and ends when
 * its data descriptor is closed, after the bytes written to it went out. The
 * port closes an RPC connection that names no connection and sends nothing
 * within about 3 s. */

/* ---- Datagram sockets and IPv6 -------------------------------------------
 * Added after the commands above, which keep their layouts. A socket made
 * with RPC_SOCKET_EX names its family and type; its addresses travel as
 * NetconRpcAddress, which holds IPv4 and IPv6 alike. */
#define RPC_SOCKET_EX 23   /* app -> port; reply as RPC_SOCKET               */
#define RPC_CONNECT_EX 24  /* app -> port; stream: as RPC_CONNECT; datagram:
                            * sets the peer (AF_UNSPEC: none), then only its
                            * datagrams arrive; reply: RPC_RETVAL            */
#define RPC_BIND_EX 25     /* app -> port; reply: RPC_RETVAL whose value is
                            * the bound port number (host order), so that a
                            * bind to port 0 learns its port                 */
#define RPC_NAMES 26       /* app -> port; reply: RPC_NAMES_REPLY          */
#define RPC_NAMES_REPLY 27 /* port -> app: a socket's local and peer names  */

/* A socket address of either family, 20 bytes. AF_INET uses addr[0..3]
 * (the rest zero); AF_INET6 all 16 bytes; AF_UNSPEC means none (or, bound,
 * any address of the node). */
#pragma pack(push, 1)
typedef struct NetconRpcAddress {
    uint16_t family;   /* AF_INET, AF_INET6 or AF_UNSPEC                    */
    uint16_t port_be;  /* big-endian port number                           */
    uint8_t addr[16];  /* network byte order                               */
} NetconRpcAddress;

/* RPC_SOCKET_EX payload, 8 bytes from offset 33. */
typedef struct NetconRpcSocketExPayload {
    int32_t family;    /* AF_INET or AF_INET6 (dual-stack unless bound to a
                        * family's address)                                */
    int32_t type;      /* SOCK_STREAM or SOCK_DGRAM                        */
} NetconRpcSocketExPayload;

/* RPC_CONNECT_EX and RPC_BIND_EX payload, 24 bytes from offset 33; the
 * socket is the one last made on the RPC connection, as for RPC_CONNECT. */
typedef struct NetconRpcAddrExPayload {
    int32_t fd;               /* offset 33: the application's number       */
    NetconRpcAddress addr;    /* offset 37                                  */
} NetconRpcAddrExPayload;

typedef struct NetconRpcSocketExMsg {  /* RPC_SOCKET_EX */
    NetconRpcHeader h;
    NetconRpcSocketExPayload p;
} NetconRpcSocketExMsg;
typedef struct NetconRpcAddrExMsg {    /* RPC_CONNECT_EX, RPC_BIND_EX */
    NetconRpcHeader h;
    NetconRpcAddrExPayload p;
} NetconRpcAddrExMsg;
/* RPC_NAMES uses NetconRpcFdMsg: the descriptor as mapped (for an accepted
 * connection, the name kvnc_rpc_accept gave it), asked on any RPC
 * connection of the same process that knows it.
 *
 * It also says how a TCP connection ended, since its data descriptor shows
 * only an end of stream: for a connection the peer reset, err is
 * ECONNRESET, and for one the stack gave up on (retransmissions or
 * keepalives unanswered) ETIMEDOUT, for 60 seconds after the end and for
 * the latest 1024 such ends of the port, until the name is mapped again.
 * A stream the peer ended first (FIN), or closed cleanly, is not kept: err
 * is EBADF then, as for any name the port does not know. */

/* Port -> application reply to RPC_NAMES, 45 bytes in one write(). */
typedef struct NetconRpcNamesReply {
    int8_t tag;                /* offset 0: RPC_NAMES_REPLY                  */
    int32_t err;               /* offset 1: errno value (0 on success)       */
    NetconRpcAddress local;    /* offset 5                                   */
    NetconRpcAddress peer;     /* offset 25 (AF_UNSPEC when none)            */
} NetconRpcNamesReply;
#pragma pack(pop)

#define NETCON_RPC_SIZE_SOCKET_EX 41
#define NETCON_RPC_SIZE_CONNECT_EX 57
#define NETCON_RPC_SIZE_BIND_EX 57
#define NETCON_RPC_SIZE_NAMES 37
#define NETCON_RPC_SIZE_NAMES_REPLY 45

/* A datagram socket's data descriptor is one end of a SOCK_SEQPACKET
 * socketpair. Each message on it is one datagram: a NetconRpcAddress, then
 * the payload. From the application it names the destination (AF_UNSPEC:
 * the peer set with RPC_CONNECT_EX); from the port, the source. A message
 * that is not one (shorter than the address, an unknown family, a payload
 * over NETCON_DATAGRAM_PAYLOAD_MAX) is dropped, as are datagrams either side
 * cannot take at once: datagrams may be lost, never reordered within a
 * socket or cut. End of stream on it closes the socket. */
#define NETCON_DATAGRAM_HEADER_SIZE 20
#define NETCON_DATAGRAM_PAYLOAD_MAX 65507

#ifdef __cplusplus
}

static_assert(sizeof(NetconRpcHeader) == NETCON_RPC_HEADER_SIZE, "header size");
static_assert(sizeof(NetconRpcSocketMsg) == NETCON_RPC_SIZE_SOCKET, "socket size");
static_assert(sizeof(NetconRpcAddrMsg) == NETCON_RPC_SIZE_CONNECT, "connect size");
static_assert(sizeof(NetconRpcListenMsg) == NETCON_RPC_SIZE_LISTEN, "listen size");
static_assert(sizeof(NetconRpcFdMsg) == NETCON_RPC_SIZE_MAP, "map size");
static_assert(sizeof(NetconRpcRetval) == NETCON_RPC_SIZE_RETVAL, "retval size");
static_assert(sizeof(NetconRpcAddress) == NETCON_DATAGRAM_HEADER_SIZE, "address size");
static_assert(sizeof(NetconRpcSocketExMsg) == NETCON_RPC_SIZE_SOCKET_EX, "socket_ex size");
static_assert(sizeof(NetconRpcAddrExMsg) == NETCON_RPC_SIZE_CONNECT_EX, "connect_ex size");
static_assert(sizeof(NetconRpcNamesReply) == NETCON_RPC_SIZE_NAMES_REPLY, "names reply size");
#else
_Static_assert(sizeof(NetconRpcHeader) == NETCON_RPC_HEADER_SIZE, "header size");
_Static_assert(sizeof(NetconRpcAddrMsg) == NETCON_RPC_SIZE_CONNECT, "connect size");
_Static_assert(sizeof(NetconRpcListenMsg) == NETCON_RPC_SIZE_LISTEN, "listen size");
_Static_assert(sizeof(NetconRpcFdMsg) == NETCON_RPC_SIZE_MAP, "map size");
_Static_assert(sizeof(NetconRpcRetval) == NETCON_RPC_SIZE_RETVAL, "retval size");
_Static_assert(sizeof(NetconRpcAddress) == NETCON_DATAGRAM_HEADER_SIZE, "address size");
_Static_assert(sizeof(NetconRpcSocketExMsg) == NETCON_RPC_SIZE_SOCKET_EX, "socket_ex size");
_Static_assert(sizeof(NetconRpcAddrExMsg) == NETCON_RPC_SIZE_CONNECT_EX, "connect_ex size");
_Static_assert(sizeof(NetconRpcNamesReply) == NETCON_RPC_SIZE_NAMES_REPLY, "names reply size");
#endif

#endif /* KV_NETCON_RPC_PROTOCOL_H */
