#include "rows/multihost.hpp"

#include "rows/row_readers.hpp"

namespace tarnwick::multihost {

std::set<std::string, std::less<>> multi_in(const store::Store& store) {
    std::set<std::string, std::less<>> out;
    for (const auto& [id, seat] : space::seats_in(store))
        if (seat.multi && id.find('/') == std::string::npos) out.insert(id);
    return out;
}

}  // namespace tarnwick::multihost
