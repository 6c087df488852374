# Sources compiled on their own in a unity build (see tarnwick_unity in
# areas.cmake): each defines a helper or a constant under a
# name that a neighbour in its batch also defines, so the two cannot share a
# translation unit (blake3.cpp takes in the C library's internal header,
# whose short names and macros would reach its neighbours). Paths from the
# top of the source tree.
set(TARNWICK_UNITY_ALONE
    src/agents/toml_edit.cpp
    src/daemon/devices/claims.cpp
    src/daemon/invites/joining.cpp
    src/daemon/rows/row_views.cpp
    src/door/forward.cpp
    src/door/frame_request.cpp
    src/door/key_verbs.cpp
    src/door/pick_verbs.cpp
    src/door/published_request.cpp
    src/door/push_verb.cpp
    src/door/rows_verbs.cpp
    src/door/sign_in.cpp
    src/door/tree_verbs.cpp
    src/frames/catalog_reads.cpp
    src/model/space_file.cpp
    src/net/endpoint.cpp
    src/util/blake3.cpp
    src/web/server_http.cpp
    src/web/server_ws.cpp
)
