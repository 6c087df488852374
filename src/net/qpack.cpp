#include "net/qpack.hpp"

#include <nghttp3/nghttp3.h>

namespace tarnwick::net {

struct Qpack::State {
    nghttp3_qpack_encoder* encoder = nullptr;
    nghttp3_qpack_decoder* decoder = nullptr;
    ~State() {
        if (encoder != nullptr) nghttp3_qpack_encoder_del(encoder);
        if (decoder != nullptr) nghttp3_qpack_decoder_del(decoder);
    }
};

Qpack::Qpack() : state_(std::make_unique<State>()) {
    const nghttp3_mem* mem = nghttp3_mem_default();
    if (nghttp3_qpack_encoder_new(&state_->encoder, 0, mem) != 0) state_->encoder = nullptr;
    if (nghttp3_qpack_decoder_new(&state_->decoder, 0, 0, mem) != 0) state_->decoder = nullptr;
}

Qpack::~Qpack() = default;

std::optional<Headers> Qpack::decode(std::int64_t stream_id, ByteView block) {
    if (state_->decoder == nullptr) return std::nullopt;
    nghttp3_qpack_stream_context* context = nullptr;
    if (nghttp3_qpack_stream_context_new(&context, stream_id, nghttp3_mem_default()) != 0) return std::nullopt;
    Headers headers;
    const std::uint8_t* at = block.data();
    std::size_t left = block.size();
    bool final = false;
    bool failed = false;
    while (!final && !failed) {
        nghttp3_qpack_nv nv{};
        std::uint8_t flags = 0;
        const nghttp3_ssize read =
            nghttp3_qpack_decoder_read_request(state_->decoder, context, &nv, &flags, at, left, 1);
        if (read < 0 || (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) != 0) {
            failed = true;
            break;
        }
        at += read;
        left -= static_cast<std::size_t>(read);
        if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0) {
            const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
            const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
            headers.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                                 std::string(reinterpret_cast<const char*>(value.base), value.len));
            nghttp3_rcbuf_decref(nv.name);
            nghttp3_rcbuf_decref(nv.value);
        }
        final = (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0;
        if (!final && read == 0 && (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) == 0) failed = true;
    }
    nghttp3_qpack_stream_context_del(context);
    if (failed) {
        // A broken block leaves the decoder unusable; start a fresh one, as
        // the table it holds is always empty.
        nghttp3_qpack_decoder_del(state_->decoder);
        if (nghttp3_qpack_decoder_new(&state_->decoder, 0, 0, nghttp3_mem_default()) != 0) state_->decoder = nullptr;
        return std::nullopt;
    }
    return headers;
}

Bytes Qpack::encode(std::int64_t stream_id, const Headers& headers) {
    if (state_->encoder == nullptr) return {};
    std::vector<nghttp3_nv> nva;
    nva.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_buf prefix, request, encoder;
    nghttp3_buf_init(&prefix);
    nghttp3_buf_init(&request);
    nghttp3_buf_init(&encoder);
    const nghttp3_mem* mem = nghttp3_mem_default();
    Bytes out;
    if (nghttp3_qpack_encoder_encode(state_->encoder, &prefix, &request, &encoder, stream_id, nva.data(),
                                     nva.size()) == 0) {
        out.insert(out.end(), prefix.pos, prefix.last);
        out.insert(out.end(), request.pos, request.last);
    }
    nghttp3_buf_free(&prefix, mem);
    nghttp3_buf_free(&request, mem);
    nghttp3_buf_free(&encoder, mem);
    return out;
}

const std::string* header_value(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (n == name) return &v;
    }
    return nullptr;
}

}  // namespace tarnwick::net
