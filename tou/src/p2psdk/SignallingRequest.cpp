#include "p2psdk/SignallingRequest.h"

#include "korvel/tou/p2psdk/HttpQuery.h"
#include "korvel/tou/p2psdk/IsoTime.h"

#include <korvel/infra/Time.h>
#include <korvel/nattraver/Log.h>

namespace Korvel::Tou {

std::string requestPath(const P2PRequest& request)
{
    if (request.deviceId.empty()) {
        return request.path;
    }
    return "/device/" + request.deviceId + "/" + request.path;
}

HttpQueryRequest queryRequest(const P2PConfig& server, const std::string& path, bool auth)
{
    HttpQueryRequest query;
    query.method = kQueryGet;
    query.path = path;
    query.auth = auth;
    query.username = server.clientName;
    query.password = server.passwordKey;
    return query;
}

HttpQueryRequest makeQueryRequest(const P2PConfig& server, P2PRequest& request, bool auth)
{
    if (request.seq == 0) {
        request.seq = newRequestId();
    }
    HttpQueryRequest query = queryRequest(server, requestPath(request), auth);
    query.seq = request.seq;
    if (!request.body.empty()) {
        query.method = kQueryPost;
        query.body = request.body;
    }
    return query;
}

int buildRequestDatagram(const HttpQueryRequest& request, int clockOffsetSeconds, char* buffer, int size)
{
    P2PHttpMsg msg;
    std::string bodyText;
    fillHttpRequest(request, &msg, bodyText, clockOffsetSeconds);
    return buildHttpMsg(&msg, buffer, size);
}

void copyResponse(const P2PHttpMsg& msg, P2PResponse& out, bool withBody)
{
    out.seq = msg.cseq;
    out.status = msg.status;
    out.reason = msg.reason;
    if (withBody) {
        readMessageBody(msg, out.body);
    }
}

bool readResponse(const char* data, int length, P2PResponse& out, bool withBody, P2PHttpMsg& msg)
{
    if (parseHttpMsg(&msg, data, length) <= 0) {
        return false;
    }
    copyResponse(msg, out, withBody);
    return true;
}

void learnClockOffset(const P2PHttpMsg& msg, std::atomic<int>& offsetSeconds)
{
    int64_t serverTime = 0;
    if (msg.status != 401 || msg.date[0] == '\0' || !tryParseIsoTime(msg.date, &serverTime)) {
        return;
    }
    offsetSeconds = static_cast<int>(Infra::utcNowSeconds() - serverTime);
}

bool serverAddress(const std::string& host, int port, NATTraver::Address& out)
{
    if (port < 1 || port > 65535) {
        KORVEL_NAT_LOG(NATTraver::logLevelError, "invalid server port %d\n", port);
        return false;
    }
    out = NATTraver::Address(host.c_str(), static_cast<uint16_t>(port));
    return out.isValid();
}

} // namespace Korvel::Tou
