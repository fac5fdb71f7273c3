#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace kestrun::platform {

struct CredentialEntry::Store {
    SecretService* service;
    explicit Store(SecretService* s) : service(s) {}
    ~Store() { g_object_unref(service); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
};

namespace {

// Items are matched by their two attributes alone, whichever program stored them.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Takes ownership of a GError and answers its message.
std::string take_error_text(GError* error, const char* fallback) {
    if (error == nullptr) return fallback;
    std::string text = error->message != nullptr ? error->message : fallback;
    g_error_free(error);
    return text;
}

struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& user)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

Result<CredentialEntry> CredentialEntry::open(std::string service, std::string user) {
    if (service.empty() || user.empty()) return fail("service and user name must not be empty");
    GError* error = nullptr;
    SecretService* store = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (store == nullptr) return fail(take_error_text(error, "Secret Service unavailable"));
    return CredentialEntry(std::make_shared<Store>(store), std::move(service), std::move(user));
}

Result<std::optional<std::string>> CredentialEntry::read() const {
    Attributes attributes(service_, user_);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(store_->service, credential_schema(), attributes.table, nullptr, &error);
    if (error != nullptr) return fail(take_error_text(error, "lookup failed"));
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
}

Status CredentialEntry::write(std::string_view secret) const {
    Attributes attributes(service_, user_);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const auto label = fmt::format("{} ({})", service_, user_);
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(store_->service, credential_schema(), attributes.table,
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!stored) return fail(take_error_text(error, "store failed"));
    return {};
}

Result<bool> CredentialEntry::remove() const {
    Attributes attributes(service_, user_);
    GError* error = nullptr;
    const gboolean removed = secret_service_clear_sync(store_->service, credential_schema(), attributes.table, nullptr, &error);
    if (error != nullptr) return fail(take_error_text(error, "clear failed"));
    return removed != FALSE;
}

}  // namespace kestrun::platform
