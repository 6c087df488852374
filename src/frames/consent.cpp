#include "frames/consent.hpp"

namespace tarnwick::manifest {

json Access::to_json() const {
    json out = json::object();
    if (data) out["data"] = *data;
    if (!frontend.empty()) out["frontend"] = frontend;
    if (!keys.empty()) out["keys"] = keys;
    if (media) out["media"] = *media;
    if (!net.empty()) out["net"] = net;
    return out;
}

bool Access::any_host() const {
    for (const auto& host : net)
        if (host == "*") return true;
    return false;
}

}  // namespace tarnwick::manifest

namespace tarnwick::library {

std::string NeedsConsent::message() const {
    return asks.any_host() ? "this frame asks to reach anything on the network, which only you can allow"
                           : "this frame asks for access you have not allowed yet";
}

}  // namespace tarnwick::library
