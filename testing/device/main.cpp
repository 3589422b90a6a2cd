// The scripted device, run by hand or by the namespace scripts:
// korvel-scripted-device --server ip:port [--bind ip] [--id D1] [--old]
//                        [--lan-port n] [--stun] [--local-addr]
// prints "device <id> link <ip>:<port>" once registered and serves until killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ScriptedDevice.h"
#include "relay/WireText.h"

int main(int argc, char** argv)
{
    Korvel::Testing::CScriptedDevice::Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--server") {
            const std::string v = next;
            o.serverIp = v.substr(0, v.find(':'));
            o.serverPort = static_cast<uint16_t>(std::atoi(v.c_str() + v.find(':') + 1));
            ++i;
        } else if (a == "--bind") {
            o.bindIp = next;
            ++i;
        } else if (a == "--id") {
            o.deviceId = next;
            ++i;
        } else if (a == "--lan-port") {
            o.lanPort = static_cast<uint16_t>(std::atoi(next));
            ++i;
        } else if (a == "--old") {
            o.version.clear();
        } else if (a == "--stun") {
            o.stun = true;
        } else if (a == "--local-addr") {
            o.useLocalAddr = true;
        }
    }
    Korvel::Testing::CScriptedDevice device(o);
    if (!device.ok()) {
        std::fprintf(stderr, "cannot bind %s\n", o.bindIp.c_str());
        return 1;
    }
    std::printf("device %s link %s:%u\n", o.deviceId.c_str(), o.bindIp.c_str(), device.linkPort());
    std::fflush(stdout);
    Korvel::Testing::waitForTermination();
    return 0;
}
