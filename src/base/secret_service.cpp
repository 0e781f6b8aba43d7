// The credential store on the Secret Service, through libsecret. Every call
// is a D-Bus round trip; a GCancellable tied to the context bounds it.
#include <libsecret/secret.h>

#include "base/credentials.h"
#include "base/crypto.h"

namespace tovali {
namespace {

const SecretSchema* Schema() {
  static const SecretSchema kTovaliSchema = {
      "org.tovali.Source",
      SECRET_SCHEMA_NONE,
      {{"profile", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kTovaliSchema;
}

// Keys may hold any byte (a NUL separates fields of some), so items are
// found by the key's digest.
std::string Attribute(const std::string& key) { return crypto::Sha256Hex(key); }

// A cancellable that the context cancels when it ends.
class Cancellable {
 public:
  explicit Cancellable(const ContextPtr& ctx) : cancellable_(g_cancellable_new()) {
    GCancellable* c = cancellable_;
    hook_ = ctx->WhenDone([c] { g_cancellable_cancel(c); });
  }
  ~Cancellable() {
    hook_.reset();
    g_object_unref(cancellable_);
  }
  GCancellable* Get() { return cancellable_; }

 private:
  GCancellable* cancellable_;
  AfterDone hook_;
};

Error Take(GError* error, const ContextPtr& ctx) {
  if (ctx->Done()) {
    g_error_free(error);
    return ctx->Err();
  }
  Error out("The system keyring is not available: " + std::string(error->message));
  g_error_free(error);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> Lookup(const ContextPtr& ctx, const std::string& key) override {
    Cancellable cancellable(ctx);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(Schema(), cancellable.Get(), &error, "profile",
                                                  Attribute(key).c_str(), nullptr);
    if (error) return Fail(Take(error, ctx));
    if (!password) return std::optional<std::string>();
    std::string out = password;
    secret_password_free(password);
    return std::optional<std::string>(std::move(out));
  }

  Status Save(const ContextPtr& ctx, const std::string& key, const std::string& label,
              const std::string& password) override {
    Cancellable cancellable(ctx);
    GError* error = nullptr;
    secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                               cancellable.Get(), &error, "profile", Attribute(key).c_str(), nullptr);
    if (error) return Fail(Take(error, ctx));
    return {};
  }

  Status Remove(const ContextPtr& ctx, const std::string& key) override {
    Cancellable cancellable(ctx);
    GError* error = nullptr;
    secret_password_clear_sync(Schema(), cancellable.Get(), &error, "profile",
                               Attribute(key).c_str(), nullptr);
    if (error) return Fail(Take(error, ctx));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> SecretService() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tovali
