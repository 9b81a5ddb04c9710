/* mqtt_setting: the broker address and topic prefix parsers. */
#include "config/mqtt_setting.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

bool mqtt_parse_url(const char *text, mqtt_address *out)
{
    if (!text || !out)
        return false;
    const char *host;
    bool tls;
    if (strncmp(text, "mqtt://", 7) == 0) {
        host = text + 7;
        tls = false;
    } else if (strncmp(text, "mqtts://", 8) == 0) {
        host = text + 8;
        tls = true;
    } else {
        return false;
    }
    const char *end;
    const char *name = host;
    size_t len;
    if (*host == '[') {
        /* An IPv6 literal: hex digits, colons and dots inside the brackets. */
        name = host + 1;
        end = strchr(name, ']');
        if (!end)
            return false;
        len = (size_t)(end - name);
        for (size_t i = 0; i < len; i++)
            if (!isxdigit((unsigned char)name[i]) && name[i] != ':' && name[i] != '.')
                return false;
        end++;
    } else {
        len = strcspn(host, ":/?#");
        for (size_t i = 0; i < len; i++)
            if (!isalnum((unsigned char)host[i]) && !strchr("-._", host[i]))
                return false;
        end = host + len;
    }
    // Rejecting len >= MQTT_HOST_LEN keeps the host and its terminator inside out->host, so the
    // host has at most 255 characters.
    if (len == 0 || len >= MQTT_HOST_LEN || *end != ':')
        return false;
    const char *digits = end + 1;
    if (!isdigit((unsigned char)*digits))
        return false;
    char *stop = nullptr;
    errno = 0;
    long port = strtol(digits, &stop, 10);
    /* Nothing may follow the port but one closing slash. */
    if (errno == ERANGE || port < 1 || port > 65535 || (*stop && strcmp(stop, "/") != 0))
        return false;
    memcpy(out->host, name, len);
    out->host[len] = '\0';
    out->port = (int)port;
    out->tls = tls;
    return true;
}

// Example: "  site/cam// " is cut to "site/cam". The length checks keep the result and its
// terminator inside both out and MQTT_PREFIX_LEN bytes.
bool mqtt_clean_prefix(const char *text, char *out, size_t size)
{
    if (!text || !out || size == 0)
        return false;
    while (*text == ' ' || *text == '\t')
        text++;
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '/'))
        len--;
    if (len == 0 || len >= size || len >= MQTT_PREFIX_LEN)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '#' || c == '+' || c < 0x20 || c == 0x7f)
            return false;
    }
    memcpy(out, text, len);
    out[len] = '\0';
    return true;
}

// value must not be null; an empty text passes as "not set".
bool check_mqtt_url(const char *value)
{
    mqtt_address a;
    return !*value || mqtt_parse_url(value, &a);
}

bool check_mqtt_prefix(const char *value)
{
    char prefix[MQTT_PREFIX_LEN];
    return !*value || mqtt_clean_prefix(value, prefix, sizeof prefix);
}
