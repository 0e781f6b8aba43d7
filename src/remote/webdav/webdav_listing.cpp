#include "remote/webdav/webdav_listing.h"

#include <expat.h>

#include <optional>

#include "base/http_date.h"
#include "base/text.h"
#include "remote/errors.h"
#include "remote/listing.h"

namespace tovali::remote::webdav {
namespace {

// Nesting deeper than any listing needs is a hostile document.
constexpr int kMaxDepth = 64;
// Longer texts (an href, a size, a date, a status) are cut here.
constexpr std::size_t kMaxText = 16 * 1024;
// Expat joins a namespace and an element's name with this character.
constexpr char kNamespaceSeparator = ' ';
constexpr std::string_view kDav = "DAV: ";

// The element's name within the DAV: namespace, empty for any other.
std::string_view DavName(const XML_Char* name) {
  std::string_view whole(name);
  return whole.starts_with(kDav) ? whole.substr(kDav.size()) : std::string_view();
}

// The code of a status line ("HTTP/1.1 200 OK"), 0 when there is none.
int StatusCode(std::string_view line) {
  line = strings::TrimSpace(line);
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  auto code = strings::ParseInt(line.substr(space + 1, 3));
  return code ? static_cast<int>(*code) : 0;
}

bool Succeeded(std::string_view status_line) {
  const int code = StatusCode(status_line);
  return code >= 200 && code < 300;
}

}  // namespace

// What one item's successful property groups said.
struct Properties {
  bool collection = false;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // Unix nanoseconds
};

struct MultistatusParser::State {
  XML_Parser parser = nullptr;
  std::string folder_url_path;
  std::string folder;
  std::optional<Error> refusal;  // why the document was stopped

  std::vector<std::string> open;  // DAV: names of the open elements, "" for others
  std::string text;               // of the element being read
  std::string href;               // of the response being read
  std::string response_status;
  std::string propstat_status;
  Properties found;    // of the response, from its successful groups
  Properties pending;  // of the property group being read
  std::vector<Entry> entries;

  std::string_view Parent() const { return open.size() >= 2 ? open[open.size() - 2] : std::string_view(); }

  void Refuse(std::string message) {
    if (!refusal) refusal = SourceFailure(std::move(message));
    XML_StopParser(parser, XML_FALSE);
  }

  void Start(const XML_Char* name) {
    if (static_cast<int>(open.size()) >= kMaxDepth) {
      Refuse("The WebDAV folder listing is nested too deeply to read");
      return;
    }
    const std::string_view dav = DavName(name);
    open.emplace_back(dav);
    text.clear();
    if (dav == "response") {
      href.clear();
      response_status.clear();
      found = {};
    } else if (dav == "propstat") {
      propstat_status.clear();
      pending = {};
    } else if (dav == "collection" && Parent() == "resourcetype") {
      pending.collection = true;
    }
  }

  void End() {
    if (open.empty()) return;
    const std::string dav = std::move(open.back());
    const std::string parent(Parent());
    open.pop_back();
    if (dav == "href" && parent == "response" && href.empty()) {
      href = text;
    } else if (dav == "getcontentlength") {
      auto size = strings::ParseInt(strings::TrimSpace(text));
      pending.size = size && *size >= 0 ? *size : 0;
    } else if (dav == "getlastmodified") {
      if (auto time = tovali::http::ParseHttpDate(strings::TrimSpace(text))) {
        pending.modified = static_cast<std::int64_t>(*time) * 1'000'000'000;
      }
    } else if (dav == "status" && parent == "propstat") {
      propstat_status = text;
    } else if (dav == "status" && parent == "response") {
      response_status = text;
    } else if (dav == "propstat") {
      // Properties the server could not give come in a group of their own
      // with a failure status; only the successful groups count.
      if (Succeeded(propstat_status)) {
        found.collection = found.collection || pending.collection;
        if (pending.size > 0) found.size = pending.size;
        if (pending.modified != 0) found.modified = pending.modified;
      }
    } else if (dav == "response") {
      Finish();
    }
    text.clear();
  }

  void Finish() {
    if (!response_status.empty() && !Succeeded(response_status)) return;
    const std::string name = NameFromHref(href, folder_url_path);
    if (name.empty() || entries.size() > kMaxListEntries) return;
    entries.push_back(FromInfo(folder, ItemInfo{name, found.collection ? 0 : found.size, found.modified,
                                                found.collection}));
  }

  void Characters(std::string_view data) {
    if (text.size() < kMaxText) text.append(data.substr(0, kMaxText - text.size()));
  }
};

MultistatusParser::MultistatusParser(std::string folder_url_path, std::string folder)
    : state_(std::make_unique<State>()) {
  state_->folder_url_path = std::move(folder_url_path);
  state_->folder = std::move(folder);
  XML_Parser parser = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
  state_->parser = parser;
  if (!parser) return;
  XML_SetUserData(parser, state_.get());
  // No document type is read at all: its entities are how a hostile server
  // would make the parser expand text without end or read a local file.
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetStartDoctypeDeclHandler(
      parser, [](void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<State*>(user)->Refuse("The WebDAV folder listing declares a document type; it was refused");
      });
  XML_SetEntityDeclHandler(parser, [](void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                      const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<State*>(user)->Refuse("The WebDAV folder listing declares entities; it was refused");
  });
  XML_SetElementHandler(
      parser, [](void* user, const XML_Char* name, const XML_Char**) { static_cast<State*>(user)->Start(name); },
      [](void* user, const XML_Char*) { static_cast<State*>(user)->End(); });
  XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char* data, int length) {
    static_cast<State*>(user)->Characters(std::string_view(data, static_cast<std::size_t>(length)));
  });
}

MultistatusParser::~MultistatusParser() {
  if (state_->parser) XML_ParserFree(state_->parser);
}

Status MultistatusParser::Feed(std::string_view piece, bool last) {
  const Error unreadable = SourceFailure("The WebDAV server's folder listing could not be read");
  if (!state_->parser) return Fail(unreadable);
  if (state_->refusal) return Fail(*state_->refusal);
  const auto status =
      XML_Parse(state_->parser, piece.data(), static_cast<int>(piece.size()), last ? XML_TRUE : XML_FALSE);
  if (state_->refusal) return Fail(*state_->refusal);
  if (status != XML_STATUS_OK) return Fail(unreadable);
  return {};
}

std::vector<Entry> MultistatusParser::TakeEntries() { return std::move(state_->entries); }

Result<std::vector<Entry>> ParseMultistatus(std::string_view document, const std::string& folder_url_path,
                                            const std::string& folder) {
  MultistatusParser parser(folder_url_path, folder);
  if (auto fed = parser.Feed(document, true); !fed) return Fail(fed.error());
  return parser.TakeEntries();
}

std::string NameFromHref(std::string_view href, std::string_view folder_url_path) {
  std::string_view path = strings::TrimSpace(href);
  // An absolute URL names the item by its path; the server's own name for
  // itself may differ from the address typed, so only the path is compared.
  if (strings::StartsWithIgnoreCase(path, "http://") || strings::StartsWithIgnoreCase(path, "https://")) {
    path.remove_prefix(path.find("//") + 2);
    auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = strings::PercentDecode(path);
  if (!decoded || !decoded->starts_with(folder_url_path)) return "";
  std::string name = decoded->substr(folder_url_path.size());
  if (name.ends_with('/')) name.pop_back();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return "";
  }
  return name;
}

}  // namespace tovali::remote::webdav
