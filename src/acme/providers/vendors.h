// The hosting services' constructors, and the stale-record cleaners of those that have one. Each constructor
// refuses credentials it cannot work with, naming the vendor.
#pragma once

#include <memory>
#include <string>

#include "acme/dns_provider.h"
#include "acme/providers/check.h"
#include "acme/providers/exchange.h"

namespace acme {

using ProviderResult = base::Result<std::unique_ptr<CheckableProvider>>;
ProviderResult NewAlidns(const DnsCredentials& c, const VendorOptions& o);
ProviderResult NewDnspod(const DnsCredentials& c, const VendorOptions& o);
ProviderResult NewHuaweicloud(const DnsCredentials& c, const VendorOptions& o);
ProviderResult NewVolcengine(const DnsCredentials& c, const VendorOptions& o);
ProviderResult NewCloudflare(const DnsCredentials& c, const VendorOptions& o);
ProviderResult NewGodaddy(const DnsCredentials& c, const VendorOptions& o);
ProviderResult NewCloudns(const DnsCredentials& c, const VendorOptions& o);
ProviderResult NewRoute53(const DnsCredentials& c, const VendorOptions& o);
ProviderResult NewAzuredns(const DnsCredentials& c, const VendorOptions& o);
ProviderResult NewBunny(const DnsCredentials& c, const VendorOptions& o);
ProviderResult NewHttpreqFrom(const DnsCredentials& c, const VendorOptions& o);

// Delete every TXT record at challenge (a name in zone) that earlier orders left behind, counting each one
// deleted in deleted (also those before a failure). Credentials the cleaner cannot use mean there is nothing
// to do.
base::Status CleanCloudflareStale(const DnsCredentials& c, const std::string& zone, const std::string& challenge,
                                  const VendorOptions& o, int& deleted);
base::Status CleanVolcengineStale(const DnsCredentials& c, const std::string& zone, const std::string& challenge,
                                  const VendorOptions& o, int& deleted);

}  // namespace acme
