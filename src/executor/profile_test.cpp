// Applying a configuration stores its store-selected setting and opens the cache file in the
// home directory; the downloads' user agent and ETag switch follow the general settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "adapter/outboundgroup/group.hpp"
#include "component/cachefile/cachefile.hpp"
#include "component/resource/http.hpp"
#include "component/resource/vehicle.hpp"
#include "config/parse.hpp"
#include "constant/path.hpp"
#include "executor/executor.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {
namespace {

// The cache file is the program's (test_home.cpp): opened before the first test, in the home
// directory of that moment.
TEST(ApplyConfig, ProfileSettingReachesTheCacheFile) {
  boost::asio::io_context io(1);
  tunnel::TunnelImpl t(io.get_executor());
  listener::Env env{io.get_executor(), &t, {}};

  auto on = config::Parse("rules: [\"MATCH,DIRECT\"]\n");
  ASSERT_TRUE(on) << on.error().Text();
  ApplyConfig(*on, true, env);
  struct stat st {};
  ASSERT_EQ(::stat(cachefile::Cache().Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(cachefile::StoreSelected());
  ASSERT_TRUE(cachefile::Cache().SetSelected("G", "a").Wait());

  auto off = config::Parse("profile: {store-selected: false}\nrules: [\"MATCH,DIRECT\"]\n");
  ASSERT_TRUE(off);
  ApplyConfig(*off, true, env);
  EXPECT_FALSE(cachefile::StoreSelected());
  EXPECT_TRUE(cachefile::Cache().SelectedMap().empty());
  ASSERT_TRUE(cachefile::Cache().SetSelected("G", "b").Wait());

  ApplyConfig(*on, true, env);
  EXPECT_EQ(cachefile::Cache().SelectedMap()["G"], "a") << "nothing was stored while off";
  EXPECT_EQ(resource::GlobalUA(), (*on)->General.GlobalUA) << "the default user agent";
  EXPECT_TRUE(resource::ETagSupport());

  auto general =
      config::Parse("global-ua: probe/2\netag-support: false\nrules: [\"MATCH,DIRECT\"]\n");
  ASSERT_TRUE(general);
  ApplyConfig(*general, true, env);
  EXPECT_EQ(resource::GlobalUA(), "probe/2");
  EXPECT_FALSE(resource::ETagSupport());
  resource::SetTunnel(nullptr);

  // A select group takes its stored member when the configuration is applied.
  auto groups = config::Parse(R"(
proxies: [{name: a, type: direct}, {name: b, type: direct}]
proxy-groups: [{name: G, type: select, proxies: [b, a]}]
rules: ["MATCH,G"]
)");
  ASSERT_TRUE(groups) << groups.error().Text();
  ApplyConfig(*groups, true, env);
  auto* g = dynamic_cast<outboundgroup::ProxyGroup*>(t.Proxies()->at("G")->Adapter().get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Now(), "a");
  Shutdown();
}

}  // namespace
}  // namespace korvel::executor
