/*
 * Header lookups scan a flat list of name and value pairs, and a one-shot flag guards the body
 * read.
 */
#include "http/message.hpp"

namespace tavo::http {

// The view points into the stored string, so changing the list can invalidate it. An absent header
// and an empty value look the same here; has tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return true;
  return false;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) out.emplace_back(v);
  return out;
}

// Most answers and requests carry a handful of headers: room for them at once, not one by one.
constexpr std::size_t kFirstRoom = 6;

void Headers::set(std::string_view name, std::string_view value) {
  // Erasing and then adding puts the header at the end of the list, not in its old place.
  erase(name);
  add(name, value);
}

void Headers::set(std::string_view name, std::string&& value) {
  erase(name);
  if (items_.capacity() == 0) items_.reserve(kFirstRoom);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  if (items_.capacity() == 0) items_.reserve(kFirstRoom);
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
}

boost::asio::awaitable<Body> Request::readBody(std::size_t limit) {
  if (bodyRead_) co_return Body{BodyStatus::failed, {}};
  // Set before the read is awaited, so a failed, oversized or absent body also uses up the one
  // call.
  bodyRead_ = true;
  if (!bodySource) co_return Body{};
  co_return co_await bodySource->read(limit);
}

}  // namespace tavo::http
