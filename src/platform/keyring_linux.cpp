/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls. A caller
 * connects first, passes that handle to lookup, store and clear, and disconnects last, since the
 * handle owns the service reference they work through. Each operation builds a short-lived
 * attribute table from service and user and hands it over with one shared schema. A GError from
 * the library becomes the text of the failed result and is freed on the way.
 */
#include "platform/keyring_linux.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace kestrun::platform {

struct KeyringConnection {
    SecretService* service;
};

namespace {

// Items are matched by their two attributes alone, whichever program stored them.
const SecretSchema* credential_schema() {
    // Static, so the pointer handed out stays valid for the whole process. The entry with the null
    // name ends the attribute list.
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
    // Without an error object the fallback is the answer, so callers need not check before passing
    // it on.
    if (error == nullptr) return fallback;
    // The message belongs to the error, so it is copied before the error is freed.
    std::string text = error->message != nullptr ? error->message : fallback;
    g_error_free(error);
    return text;
}

// The attribute table for one call. It is created without free functions and only borrows the
// character data, so both strings must outlive it; copying is deleted because two owners would
// release the table twice.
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

Result<KeyringConnection*> keyring_connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) return fail(take_error_text(error, "Secret Service unavailable"));
    return new KeyringConnection{service};
}

void keyring_disconnect(KeyringConnection* connection) {
    if (connection == nullptr) return;
    g_object_unref(connection->service);
    delete connection;
}

Result<std::optional<std::string>> keyring_lookup(KeyringConnection* connection, const std::string& service,
                                                  const std::string& user) {
    Attributes attributes(service, user);
    GError* error = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(connection->service, credential_schema(), attributes.table, nullptr, &error);
    // A null value means either no match or a failure, so the error is checked first.
    if (error != nullptr) return fail(take_error_text(error, "lookup failed"));
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Built with the explicit length, so null bytes inside a secret survive, and copied before the
    // value that owns the bytes is released.
    std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
}

Status keyring_store(KeyringConnection* connection, const std::string& service, const std::string& user,
                     std::string_view secret) {
    Attributes attributes(service, user);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    // The label is only what a keyring viewer shows, such as "mail (anna)"; it takes no part in
    // matching.
    const auto label = fmt::format("{} ({})", service, user);
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(connection->service, credential_schema(), attributes.table,
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!stored) return fail(take_error_text(error, "store failed"));
    return {};
}

Result<bool> keyring_clear(KeyringConnection* connection, const std::string& service, const std::string& user) {
    Attributes attributes(service, user);
    GError* error = nullptr;
    const gboolean removed =
        secret_service_clear_sync(connection->service, credential_schema(), attributes.table, nullptr, &error);
    // FALSE without an error means nothing matched, which is an answer and not a failure.
    if (error != nullptr) return fail(take_error_text(error, "clear failed"));
    return removed != FALSE;
}

}  // namespace kestrun::platform
