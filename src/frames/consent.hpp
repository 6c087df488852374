#pragma once
// What a frame asks to reach (`Access`), whether an allowed request covers
// it, the consent a caller gives for one check, and the refusal raised when
// the person has not allowed it yet. Pure values; no input or output.

#include <string>
#include <variant>
#include <vector>

#include "frames/manifest.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::manifest {

// What a frame asks to reach, or what was allowed: its data, hosts on the
// network ("*" is any host), named keys, browser features and media origins.
struct Access {
    library::DataGrant data = library::DataGrant::none;
    std::vector<std::string> net;
    std::vector<std::string> keys;
    std::vector<library::FrontendPermission> frontend;
    std::vector<std::string> media;

    // `data` only when not "none", each list only when not empty; keys in
    // byte order. The empty request is {}.
    json to_json() const;
    // Every key optional, unknown keys ignored; a key given twice, a wrong
    // type or an unknown value refuses the whole object.
    static Result<Access> from_json(std::string_view text);
    static Result<Access> from_value(const json& value);
    // True when some entry of `net` is exactly "*".
    bool any_host() const;
    // Whether this (allowed) request includes everything `asked` asks for,
    // by exact text; "*" allowed covers any net.
    bool covers(const Access& asked) const;
};

}  // namespace tarnwick::manifest

namespace tarnwick::library {

// A frame needs something the person has not allowed yet.
struct NeedsConsent {
    manifest::Access asks;  // the frame's whole request
    std::string name;       // the frame's name

    // "this frame asks to reach anything on the network, which only you can
    // allow" for any host, else "this frame asks for access you have not
    // allowed yet".
    std::string message() const;
};

class OwnedConsent;

// What a caller allows for one check. `Allowed` borrows its request: the
// consent lives no longer than the request that supplied it.
class Consent {
public:
    struct Unchecked {};
    struct NoWholeNetwork {};
    struct Allowed {
        const manifest::Access* access;
    };

    static Consent unchecked() { return Consent(Unchecked{}); }
    static Consent no_whole_network() { return Consent(NoWholeNetwork{}); }
    static Consent allowed(const manifest::Access& access) { return Consent(Allowed{&access}); }

    // Nothing, or the refusal carrying the manifest's whole request.
    std::expected<void, NeedsConsent> check(const Manifest& manifest) const;
    // A copy that holds its own request, for work handed to another task.
    OwnedConsent owned() const;

private:
    friend class OwnedConsent;
    explicit Consent(std::variant<Unchecked, NoWholeNetwork, Allowed> form) : form_(form) {}
    std::variant<Unchecked, NoWholeNetwork, Allowed> form_;
};

// A consent that owns its allowed request; borrowed back to be checked.
class OwnedConsent {
public:
    Consent borrow() const;

private:
    friend class Consent;
    std::variant<Consent::Unchecked, Consent::NoWholeNetwork, manifest::Access> form_;
};

}  // namespace tarnwick::library
