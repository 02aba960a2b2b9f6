// Reader of "/etc/tolvane.conf" and "/etc/tolvane.num". The tables are static
// and exported from the daemon so that plug-ins bind to them by name.
#pragma once

#include <map>
#include <string>

class config {
public:
    using Section = std::map<std::string, std::string>;
    using SectionMap = std::map<std::string, Section>;

    static SectionMap MerchantMap_;
    static SectionMap DeviceOptionMap_;
    static Section GlobalConfigMap_;
    static std::string configFile_;
    static std::string numconfigFile_;

    config();
    ~config();

    int getDevices();
    int getGlobalOptions();
    void getMerchants();
    int getNum();

    // Lookups that read a missing section or key as empty text and add nothing.
    static std::string merchantValue(const std::string &merchant, const std::string &key);
    static std::string deviceValue(const std::string &device, const std::string &key);
    static std::string globalValue(const std::string &key);
};
