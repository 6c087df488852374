#pragma once
// Ops for tests, built by naming only the fields a test is about:
//   Op a = op("notes/1").value("v").hlc(5);
//   Op b = op("notes/1").deletion().by("peer", 3);  // another replica's, seq = oseq
// Everything not named keeps a plain value: seq and hlc 1, writer "w", value
// "v", no origin (the log's own op).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "store/op.hpp"

namespace tarnwick::testing {

class OpBuilder {
public:
    explicit OpBuilder(std::string key) {
        op_.seq = 1;
        op_.hlc = 1;
        op_.writer = "w";
        op_.key = std::move(key);
        op_.value = "v";
    }

    OpBuilder& value(std::string text) { return set(op_.value, std::optional(std::move(text))); }
    OpBuilder& deletion() { return set(op_.value, std::optional<std::string>()); }
    OpBuilder& seq(std::uint64_t n) { return set(op_.seq, n); }
    OpBuilder& hlc(std::uint64_t n) { return set(op_.hlc, n); }
    OpBuilder& writer(std::string name) { return set(op_.writer, std::move(name)); }
    // Appended first by another replica as its op number `oseq`; a merged op
    // keeps that number as its seq too.
    OpBuilder& by(std::string replica, std::uint64_t oseq) {
        op_.by = std::move(replica);
        op_.oseq = oseq;
        op_.seq = oseq;
        return *this;
    }
    OpBuilder& sig(std::string text) { return set(op_.sig, std::optional(std::move(text))); }
    OpBuilder& dlg(std::string text) { return set(op_.dlg, std::optional(std::move(text))); }

    const store::Op& get() const { return op_; }
    operator store::Op() const { return op_; }  // NOLINT: reads as the op it builds

private:
    template <class Field, class Value>
    OpBuilder& set(Field& field, Value&& value) {
        field = std::forward<Value>(value);
        return *this;
    }

    store::Op op_;
};

inline OpBuilder op(std::string key) { return OpBuilder(std::move(key)); }

}  // namespace tarnwick::testing
