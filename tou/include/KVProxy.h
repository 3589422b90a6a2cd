#ifndef KORVEL_KVPROXY_H
#define KORVEL_KVPROXY_H

/* The tunnel's door for the application: a proxy client maps local TCP ports
 * to ports on devices. Every function runs on the caller's thread; results
 * are 0 or -1 unless said otherwise, values come back through out-pointers. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque: made by the init functions, freed by KVProxyClientRelease. A
 * handle is a number that no other client of the process is ever given, so a
 * handle that was released (or never made) is refused by every function with
 * -1 (false, NULL), whatever clients came after it; releasing it again does
 * nothing. */
typedef struct CProxyClient CProxyClient;

typedef enum KVProxyOption
{
    KVProxyOptionPortGuess = 0,
    KVProxyOptionMtu = 1,
    KVProxyOptionUpnp = 2,
    KVProxyOptionRelay = 3,
    KVProxyOptionPtcpThreadNum = 4,
    KVProxyOptionSessionRecvBuffer = 5,
    KVProxyOptionPtcpSendBuffer = 6,
    KVProxyOptionPtcpRecvBuffer = 7,
    KVProxyOptionSessionSendBuffer = 8,
    KVProxyOptionLocal = 9,
    KVProxyOptionLinkSwitch = 10,
    KVProxyOptionRemoteCommand = 11
} KVProxyOption;

typedef enum KVProxyChannelState
{
    KVProxyChannelConnecting = 0,
    KVProxyChannelConnected = 1,
    KVProxyChannelNone = 2
} KVProxyChannelState;

/* Written by KVProxyClientState and KVProxyClientServerState. */
typedef enum KVProxyServerState
{
    KVProxyStateOffline = 2,
    KVProxyStateOnline = 3
} KVProxyServerState;

/* Traffic of one mapped port's channel. KBytes count 1024 bytes. recvRate
 * and sendRate are in kbit/s with 1 kbit = 1024 bits, that is KiB/s times 8,
 * averaged since the channel's stream was made. */
typedef struct KVProxyRate
{
    uint64_t recvKBytes;
    uint64_t sendKBytes;
    double recvRate;
    double sendRate;
    double ratio;
    double connectedSeconds;
} KVProxyRate;

/* Both texts always arrive terminated (at most 63 characters). */
typedef struct KVProxyRemoteInfo
{
    char deviceId[64];
    char remoteAddress[64];
    int remotePort;
} KVProxyRemoteInfo;

/* linkType: 0 LAN, 1 direct P2P, 2 relay. Called once per channel on the
 * proxy client's own thread, with none of its locks held; no call begins
 * after the client's release has returned (see KVProxyClientRelease for the
 * calls that may still be running then). The handler may call the functions
 * here, with its client's handle or another's. While it runs, the client
 * does no other work. */
typedef void (*KVProxyTraversalInfoHandler)(const char* deviceId, const char* remoteAddress,
                                            unsigned short remotePort, const char* localAddress,
                                            unsigned short localPort, int linkType);

CProxyClient* KVProxyClientInit(const char* serverHost, unsigned short serverPort, const char* passwordKey);
CProxyClient* KVProxyClientInitEx(const char* serverHost, unsigned short serverPort, const char* passwordKey,
                                  const char* clientName);
/* Ends the handle at once: every later call with it answers -1, and no call
 * of the client's traversal-info handler begins any more. A handler call
 * already running is waited for, from whichever thread Release is made, so
 * what the handler uses may be freed once Release has returned, except where
 * that wait could never end. Made inside the client's own handler, Release
 * returns while that handler runs on. Made inside another client's handler,
 * it returns without waiting when the released client's handler is itself
 * inside a Release that waits, directly or through the Releases of further
 * handlers, for the calling handler (handlers that release each other's
 * clients, two or more in a ring): that handler runs on until its own
 * Release returns to it, so keep what it uses until then. A handler waited
 * for so holds up the releasing handler's client: a handler that waits
 * without limit for what another client's thread does
 * (KVProxyClientAddPortSync with no limit on that client's handle) never
 * returns if that client's handler releases the waiting handler's client.
 * Calls in progress on other threads end first (KVProxyClientAddPortSync is
 * cut short with -1; a server query runs to its limit); then the client is
 * torn down: its thread stopped, its ports closed, its channels gone. Called
 * on a thread no handler runs on, Release returns when that is done, whoever
 * released the handle first: after a release from inside a handler it waits
 * for that teardown to end.
 * Called from inside a traversal-info handler, this client's or any other
 * client's (each runs on its client's own thread, which a teardown stops and
 * may have to wait for), or from inside a call with the same handle, Release
 * does not wait for the teardown: it runs on a thread of its own once the
 * calls on the client and its running handler have returned; the ports stay
 * bound until then. Two handlers may so release each other's clients, or
 * their own. When the system has no thread to give for it, the client is
 * kept instead, for good: it answers no call and its handler is not called,
 * but its ports stay bound. */
void KVProxyClientRelease(CProxyClient* handle);

/* *localPort: in, the wanted port, 1..65535, or 0 to let the system choose;
 * out, the bound port, or the wanted one when binding failed. The port
 * listens on 127.0.0.1 only. A local port outside 0..65535, an empty device
 * id or a remote port 0 is refused with -1 and *localPort left as it was. */
int KVProxyClientAddPort(CProxyClient* handle, const char* deviceId, unsigned short remotePort,
                         int* localPort);
/* As AddPort, then waits until the channel is connected, the mapping failed
 * or timeoutMs passed (0: no limit); the mapping stays after a time-out. */
int KVProxyClientAddPortSync(CProxyClient* handle, const char* deviceId, unsigned short remotePort,
                             int* localPort, unsigned int timeoutMs);
int KVProxyClientDelPort(CProxyClient* handle, unsigned short localPort);

int KVProxyClientQueryRate(CProxyClient* handle, unsigned short localPort, KVProxyRate* rate);
/* *state: a KVProxyChannelState; 0 whenever handle and state are valid. */
int KVProxyClientChannelstate(CProxyClient* handle, unsigned short localPort, int* state);
int KVProxyClientState(CProxyClient* handle, int* state);
int KVProxyClientServerState(CProxyClient* handle, const char* deviceId, int* state);
int KVProxyClientQueryRemoetInfo(CProxyClient* handle, unsigned short localPort, KVProxyRemoteInfo* info);

int KVProxySetOption(CProxyClient* handle, unsigned int option, int value);
/* The option's value (flags as 0 or 1), or -1. */
int KVProxyGetOption(CProxyClient* handle, unsigned int option);
/* The threshold is process-wide; the handle only has to be valid. */
int KVProxySetLogLevel(CProxyClient* handle, int level);

/* The device's information text, terminated: it is copied only when it is
 * shorter than length bytes (one byte stays for the terminating zero), so the
 * buffer can be read as a string. Note the length before the buffer. */
bool KVProxyGetDeviceInfo(CProxyClient* handle, const char* deviceId, int length, char* buffer);
int KVProxyRegP2PTraversalInfoHandler(CProxyClient* handle, KVProxyTraversalInfoHandler handler);

#ifdef __cplusplus
}
#endif

#endif
