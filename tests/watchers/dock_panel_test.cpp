// The dock panel: its choice of applications and widths, the battery from the power
// sources (a power-supply folder of our own), the network icon, and the page's power
// callbacks.
#include <fstream>

#include "core/HVSettings.h"
#include "core/NBStringExtensions.h"
#include "hv/files.h"
#include "hv/notification_center.h"
#include "lockdown/HVDockPanel.h"
#include "lockdown/NetworkInfo.h"
#include "support/lockdown_stand_ins.h"
#include "support/temp_home.h"
#include "watchers/watcher_fixture.h"

namespace watcherstest {
namespace {

using namespace HVDockPanelModel;

hv::RunningApplication app(int pid, std::string name, std::string bundleId) {
  return hv::RunningApplication{std::move(name), std::move(bundleId), pid};
}

std::vector<std::string> names(const Layout& layout) {
  std::vector<std::string> out;
  for (const auto& a : layout.apps) out.push_back(a.name);
  return out;
}

TEST(DockPanelModelTest, ListWidths) {
  const std::pair<size_t, double> cases[] = {{1, 68.0}, {2, 118.0}, {5, 268.0}, {6, 268.0}, {12, 268.0}};
  for (auto [count, width] : cases) EXPECT_EQ(listWidth(count), width) << count;
}

TEST(DockPanelModelTest, WhichApplicationsGetAButton) {
  Inputs in;
  in.self = app(100, "Halvane", "com.orn.halvane");
  in.running = {in.self,
                app(201, "Calculator", "com.apple.calculator"),
                app(202, "TextEdit", "com.apple.TextEdit"),
                app(203, "Safari", "com.apple.Safari"),
                app(204, "VoiceOver", "com.apple.VoiceOver"),
                app(205, "Notes", "com.apple.Notes"),
                app(206, "", "com.apple.background")};
  in.permittedApplications = {"CALC*", "com.apple.textedit", "VoiceOver", "Notes", "Saf"};
  in.hideButAllow = {"205", "999"};
  in.accessibilityProcesses = {"VoiceOver"};

  in.allowSwitching = true;
  Layout layout = taskSwitcher(in);
  EXPECT_FALSE(layout.compact);
  // The browser first; a prefix pattern, a bundle id in another case; "Saf" is no prefix;
  // the hidden-but-allowed Notes and the nameless background program are left out.
  EXPECT_EQ(names(layout), (std::vector<std::string>{"Halvane", "Calculator", "TextEdit", "VoiceOver"}));
  EXPECT_EQ(layout.listWidth, 215.0 + 3.0);
  EXPECT_FALSE(layout.scrollerShown);

  in.accessibilityLockdown = true;
  EXPECT_EQ(names(taskSwitcher(in)), (std::vector<std::string>{"Halvane", "Calculator", "TextEdit"}));

  // Without switching: only the running accessibility programs, until they are locked down.
  in.allowSwitching = false;
  in.accessibilityLockdown = false;
  EXPECT_EQ(names(taskSwitcher(in)), std::vector<std::string>{"VoiceOver"});
  in.accessibilityLockdown = true;
  EXPECT_TRUE(taskSwitcher(in).compact);
  in.accessibilityLockdown = false;
  in.accessibilityProcesses.clear();
  EXPECT_TRUE(taskSwitcher(in).compact);
}

TEST(DockPanelModelTest, PatternsNeverThrowAndMatchWholeNames) {
  EXPECT_TRUE(nb::globMatches("*", "anything"));
  EXPECT_TRUE(nb::globMatches("a*b*c", "AxxBxxC"));
  EXPECT_FALSE(nb::globMatches("a*b", "ab c"));
  EXPECT_FALSE(nb::globMatches("calc", "calculator"));
  EXPECT_FALSE(nb::globMatches("[(", "[("[0] == '[' ? "x" : ""));
  EXPECT_TRUE(nb::globMatches("[(.+", "[(.+"));
  EXPECT_TRUE(rows({}).empty());
  std::vector<hv::RunningApplication> seven(7);
  auto r = rows(seven);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].size(), 5u);
  EXPECT_EQ(r[1].size(), 2u);
}

// The list scrolls within the panel's 60 points: a row of 52 for each five applications
// below the first row, every offset kept between the end (0) and the top.
TEST(DockPanelModelTest, ListScrollsWithinItsRange) {
  struct Case {
    size_t apps;
    double documentHeight, maxOffset;
    double asked, kept;  // an offset asked for and the one the list keeps
  };
  const Case cases[] = {
      {1, 60, 0, 30, 0},    {5, 60, 0, -5, 0},      {6, 112, 52, 20, 20},     {6, 112, 52, 500, 52},
      {10, 112, 52, -1, 0}, {11, 164, 104, 60, 60}, {23, 268, 208, 209, 208},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apps);
    const double height = documentHeight(rows(std::vector<hv::RunningApplication>(c.apps)).size());
    EXPECT_EQ(height, c.documentHeight);
    hv::ScrollView scroll(hv::Rect{170, 0, listWidth(c.apps), kPanelHeight});
    scroll.setDocumentView(std::make_shared<hv::View>(hv::Rect{0, 0, listWidth(c.apps), height}));
    EXPECT_EQ(scroll.maxVerticalOffset(), c.maxOffset);
    scroll.scrollToOffset(c.asked);
    EXPECT_EQ(scroll.verticalOffset(), c.kept);
    // The first build's scroll lands on the top, the 29 points past it held back.
    scroll.scrollToOffset(initialScrollOffset(height, kPanelHeight));
    EXPECT_EQ(scroll.verticalOffset(), c.maxOffset);
    EXPECT_EQ(scroll.documentVisibleRect(), (hv::Rect{0, c.maxOffset, listWidth(c.apps), kPanelHeight}));
  }
  // The last row sits above the panel's bottom edge with room for its dot.
  EXPECT_EQ(buttonFrame(1, 0, 112), (hv::Rect{3, 10, 42, 42}));
  EXPECT_EQ(buttonFrame(0, 4, 112), (hv::Rect{215, 62, 42, 42}));
}

hv::Dictionary source(const char* state, std::optional<int> capacity) {
  hv::Dictionary d{{"Power Source State", state}};
  if (capacity) d.set("Current Capacity", hv::Value(*capacity));
  return d;
}

TEST(DockPanelModelTest, BatteryFromThePowerSources) {
  Battery none;
  EXPECT_TRUE(updateBatteryStatus(none, {}));
  EXPECT_EQ(
      powerPayload(none),
      hv::Value(hv::Dictionary{{"power-source-detected", true}, {"has-battery", false}, {"power-percentage", "100"}}));
  EXPECT_EQ(none.label, "100%");
  EXPECT_FALSE(none.fillRed);

  Battery b;
  updateBatteryStatus(b, {source("Battery Power", 9)});
  EXPECT_TRUE(b.fillRed);
  EXPECT_FALSE(b.chargingShown);
  EXPECT_DOUBLE_EQ(b.fillWidth, 0.09 * 31.0);
  updateBatteryStatus(b, {source("Battery Power", 10)});
  EXPECT_FALSE(b.fillRed);
  EXPECT_EQ(b.label, "10%");
  // Only the charging state changes: the bar stays, the symbol and the payload move.
  EXPECT_FALSE(updateBatteryStatus(b, {source("AC Power", 10)}));
  EXPECT_TRUE(b.chargingShown);
  EXPECT_EQ(powerPayload(b), hv::Value(hv::Dictionary{
                                 {"power-source-detected", true}, {"has-battery", true}, {"power-percentage", "10"}}));
  // A source without a charge keeps the last one.
  updateBatteryStatus(b, {source("Battery Power", std::nullopt)});
  EXPECT_EQ(b.percentage, 10);
}

TEST(DockPanelModelTest, NetworkImageAndTooltip) {
  NetworkFacts wifi{true, true, -90, 20, "Campus", true};
  const std::pair<int, NetworkImage> cases[] = {{-90, NetworkImage::WifiWeak},
                                                {-89, NetworkImage::WifiFair},
                                                {-85, NetworkImage::WifiFair},
                                                {-80, NetworkImage::WifiGood},
                                                {-40, NetworkImage::WifiGood}};
  for (auto [dbm, image] : cases) {
    wifi.signalStrengthInDbm = dbm;
    EXPECT_EQ(networkImage(wifi), image) << dbm;
  }
  EXPECT_EQ(networkTooltip(wifi, NetworkImage::WifiGood),
            "Network Name: Campus\nNetwork Type: Wi-Fi\nInternet Available: Yes\nSignal Strength: 20");
  NetworkFacts wired{true, false, 0, 0, "", false};
  EXPECT_EQ(networkImage(wired), NetworkImage::Ethernet);
  EXPECT_EQ(networkTooltip(wired, NetworkImage::Ethernet),
            "Network Name: Not Connected\nNetwork Type: Ethernet\nInternet Available: No");
  EXPECT_EQ(networkImage(NetworkFacts{}), NetworkImage::None);
}

// A power-supply folder as the kernel shows it, with the odd entries a real one can have.
class PowerSupplyFolder {
 public:
  hvtest::TempDir dir;
  void write(const std::string& entry, const std::string& file, const std::string& text) {
    ASSERT_TRUE(hv::files::writeFile((dir / entry / file).string(), text,
                                     {.mode = 0644, .atomic = false, .createParents = true})
                    .ok());
  }
};

TEST(LinuxPowerSourcesTest, BatteriesMainsAndOddEntries) {
  PowerSupplyFolder folder;
  folder.write("BAT0", "type", "Battery\n");
  folder.write("BAT0", "capacity", "57\n");
  folder.write("BAT0", "status", "Discharging\n");
  folder.write("BAT1", "type", "Battery\n");
  folder.write("BAT1", "capacity", "lots\n");  // not a number: no charge
  folder.write("BAT2", "type", "Battery\n");
  folder.write("BAT2", "present", "0\n");  // an empty bay
  folder.write("hidpp_battery_0", "type", "Mouse\n");
  folder.write("junk", "uevent", "POWER_SUPPLY_NAME=junk\n");  // no type
  folder.write("AC", "type", "Mains\n");
  folder.write("AC", "online", "0\n");
  hv::LinuxPowerSources sources(folder.dir.path().string());
  std::vector<hv::Dictionary> found = sources.powerSources();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].get("Name").stringValue(), "BAT0");
  EXPECT_EQ(found[0].get("Power Source State").stringValue(), "Battery Power");
  EXPECT_EQ(found[0].get("Current Capacity").intValue(), 57);
  EXPECT_FALSE(found[1].contains("Current Capacity"));

  int heard = 0;
  sources.addChangeObserver([&] { ++heard; });
  sources.checkForChanges();
  EXPECT_EQ(heard, 0);
  folder.write("AC", "online", "1\n");
  sources.checkForChanges();
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(sources.powerSources()[0].get("Power Source State").stringValue(), "AC Power");
  EXPECT_TRUE(hv::LinuxPowerSources("/nonexistent/power").powerSources().empty());
}

// The settings' side as a test gives it.
class PanelWithInputs : public HVDockPanel {
 public:
  std::optional<Inputs> inputs;
  Inputs readInputs() override {
    if (!inputs) return HVDockPanel::readInputs();
    Inputs in = *inputs;
    in.self = hv::Workspace::shared().selfApplication();
    in.running = hv::Workspace::shared().runningApplications();
    return in;
  }
};

class DockPanelTest : public WatcherFixture {
 protected:
  PowerSupplyFolder folder;
  std::unique_ptr<hv::LinuxPowerSources> power;
  std::shared_ptr<PanelWithInputs> panel = std::make_shared<PanelWithInputs>();

  void SetUp() override {
    WatcherFixture::SetUp();
    folder.write("BAT0", "type", "Battery\n");
    folder.write("BAT0", "capacity", "85\n");
    folder.write("BAT0", "status", "Discharging\n");
    power = std::make_unique<hv::LinuxPowerSources>(folder.dir.path().string());
    hv::PowerSources::install(*power);
    HVDockPanel::resetProcessStateForTesting();
    HVDockPanel::setNetworkFactsSource([] { return NetworkFacts{true, true, -85, 40, "Campus", true}; });
    DockManager::setShared(panel);
    HVSettings::resetSettings();
  }
  void TearDown() override {
    DockManager::setShared(std::make_shared<HVStandInDockManager>());
    panel.reset();
    HVDockPanel::resetProcessStateForTesting();
    NetworkInfo::resetSharedInstance();
    hv::PowerSources::restoreDefault();
    HVSettings::resetSettings();
    WatcherFixture::TearDown();
  }
};

TEST_F(DockPanelTest, CompactPanelShowsBatteryAndNetworkAndTellsThePageOfChanges) {
  panel->SystemPanel();
  ASSERT_TRUE(panel->window());
  EXPECT_EQ(panel->window()->frame().width, kCompactPanelWidth);
  EXPECT_EQ(panel->window()->frame().height, kPanelHeight);
  EXPECT_EQ(panel->window()->level(), 102);
  EXPECT_TRUE(panel->layout().compact);
  EXPECT_EQ(panel->batteryPercentageLabel()->stringValue(), "85%");
  EXPECT_DOUBLE_EQ(panel->batteryLevelView()->frame().width, 0.85 * 31.0);
  EXPECT_EQ(panel->networkImageShown(), NetworkImage::WifiFair);
  EXPECT_TRUE(page->power.empty());

  // The page's registration gets the current payload; the next change goes to its callbacks.
  EXPECT_EQ(
      panel->registerBatteryNotifications(),
      hv::Value(hv::Dictionary{{"power-source-detected", false}, {"has-battery", true}, {"power-percentage", "85"}}));
  folder.write("BAT0", "status", "Charging\n");
  power->checkForChanges();
  ASSERT_EQ(page->power.size(), 1u);
  EXPECT_EQ(page->power[0]["power-source-detected"], hv::Value(true));
  EXPECT_FALSE(panel->chargingImageView()->isHidden());
  power->checkForChanges();  // nothing new
  EXPECT_EQ(page->power.size(), 1u);
}

TEST_F(DockPanelTest, ListOfPermittedApplicationsWithTheActiveDot) {
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
  desktop.addRunningApplication(app(301, "Calculator", "com.apple.calculator"));
  desktop.addRunningApplication(app(302, "Chess", "com.apple.Chess"));
  ASSERT_TRUE(desktop.setFrontmostApplication(301));
  panel->inputs = Inputs{.permittedApplications = {"Calculator"}, .allowSwitching = true};
  panel->SystemPanel();
  ASSERT_EQ(panel->layout().apps.size(), 2u);
  EXPECT_EQ(panel->layout().apps[1].name, "Calculator");
  EXPECT_EQ(panel->window()->frame().width, 170.0 + 118.0);
  EXPECT_EQ(panel->dotShownFor(), 301);
  panel->updateDotViewForActivatedApp(desktop.selfApplication());
  EXPECT_EQ(panel->dotShownFor(), desktop.selfApplication().pid);
  panel->removeAppFromDock(301);  // rebuilt from the running applications
  EXPECT_EQ(panel->layout().apps.size(), 2u);
  panel->removeAppFromDock(999);
}

// The posted workspace notifications and the panel's queued work.
void drain() { hv::RunLoop::main().runFor(0); }

TEST_F(DockPanelTest, ClicksDragsAndTheWorkspacesApplicationEvents) {
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
  desktop.addRunningApplication(app(301, "Calculator", "com.apple.calculator"));
  desktop.addRunningApplication(app(303, "Calc Lite", ""));
  panel->inputs = Inputs{.permittedApplications = {"Calc*", "Chess"}, .allowSwitching = true};
  panel->SystemPanel();
  drain();
  // Centred across the 1512-point screen, 288 wide: the list does not fit a fifth of it.
  const hv::Rect placed = panel->window()->frame();
  EXPECT_EQ(placed.width, 170.0 + listWidth(3));
  EXPECT_DOUBLE_EQ(placed.x + placed.width / 2, 756.0);

  // A click brings the application forward and moves the dot to it.
  std::shared_ptr<hv::Button> calculator = panel->buttonFor(301);
  ASSERT_TRUE(calculator);
  EXPECT_EQ(calculator->toolTip(), "Calculator");
  EXPECT_TRUE(calculator->performClick());
  EXPECT_EQ(desktop.frontmostApplication()->pid, 301);
  EXPECT_EQ(panel->dotShownFor(), 301);
  // Without a bundle identifier nothing opens and the dot stays.
  ASSERT_TRUE(panel->buttonFor(303));
  panel->buttonFor(303)->performClick();
  EXPECT_EQ(desktop.frontmostApplication()->pid, 301);
  EXPECT_EQ(panel->dotShownFor(), 301);

  // The browser left the front: the panel no longer hears the workspace, so an application
  // that starts meanwhile gets its button once the browser is back in front.
  drain();
  EXPECT_FALSE(panel->observingWorkspace());
  desktop.addRunningApplication(app(302, "Chess", "com.apple.Chess"));
  desktop.addRunningApplication(app(304, "Mail", "com.apple.mail"));
  drain();
  EXPECT_FALSE(panel->buttonFor(302));
  ASSERT_TRUE(desktop.setFrontmostApplication(desktop.selfApplication().pid));
  drain();
  EXPECT_TRUE(panel->observingWorkspace());
  ASSERT_TRUE(panel->buttonFor(302));
  EXPECT_FALSE(panel->buttonFor(304));
  EXPECT_EQ(panel->dotShownFor(), desktop.selfApplication().pid);

  // With the browser in front, a permitted application that starts gets a button at once,
  // the dot follows the front, and the button goes when the application ends.
  desktop.addRunningApplication(app(305, "Calc Pro", "com.example.calcpro"));
  drain();
  ASSERT_TRUE(panel->buttonFor(305));
  desktop.removeRunningApplication(305);
  drain();
  EXPECT_FALSE(panel->buttonFor(305));
  ASSERT_TRUE(desktop.setFrontmostApplication(302));
  drain();
  EXPECT_EQ(panel->dotShownFor(), 302);
  EXPECT_EQ(panel->layout().apps.size(), 4u);

  // The handle moves the panel by the pointer's way since the drag began; a rebuild keeps
  // the place.
  const hv::Rect before = panel->window()->frame();
  panel->dragHandle()->drag(hv::DragPhase::Began, {20, 30});
  panel->dragHandle()->drag(hv::DragPhase::Changed, {50, 10});
  panel->dragHandle()->drag(hv::DragPhase::Ended, {50, 10});
  EXPECT_EQ(panel->window()->frame().x, before.x + 30);
  EXPECT_EQ(panel->window()->frame().y, before.y - 20);
  panel->taskSwitcher();
  EXPECT_EQ(panel->window()->frame().x, before.x + 30);
}

// Whether the button lies wholly in the part of the list that shows.
bool shown(const HVDockPanel& panel, int pid) {
  const hv::Rect visible = panel.listScrollView()->documentVisibleRect();
  const hv::Rect button = panel.buttonFor(pid)->frame();
  return button.y >= visible.y && button.maxY() <= visible.maxY();
}

TEST_F(DockPanelTest, RowsAfterTheFirstFiveAreReachedByScrolling) {
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
  for (int i = 1; i <= 6; ++i) desktop.addRunningApplication(app(400 + i, "Tool " + std::to_string(i), ""));
  panel->inputs = Inputs{.permittedApplications = {"Tool*"}, .allowSwitching = true};
  panel->SystemPanel();
  drain();
  // The browser and six tools: two rows, the scroller shows, the list starts at its top.
  std::shared_ptr<hv::ScrollView> list = panel->listScrollView();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->scrollerShown());
  EXPECT_EQ(list->knobStyle().width, 3.0);
  EXPECT_EQ(list->frame(), (hv::Rect{170, 0, 268, kPanelHeight}));
  EXPECT_EQ(list->verticalOffset(), list->maxVerticalOffset());
  EXPECT_TRUE(shown(*panel, 404));
  EXPECT_FALSE(shown(*panel, 405));
  EXPECT_FALSE(shown(*panel, 406));

  list->userScrolled(0);  // the person scrolls to the end
  EXPECT_TRUE(shown(*panel, 405));
  EXPECT_TRUE(shown(*panel, 406));
  EXPECT_FALSE(shown(*panel, 401));

  // A rebuild keeps the place: still the second row, even with a third row below it.
  for (int i = 7; i <= 11; ++i) desktop.addRunningApplication(app(400 + i, "Tool " + std::to_string(i), ""));
  drain();
  list = panel->listScrollView();
  EXPECT_EQ(list->maxVerticalOffset(), 104.0);
  EXPECT_TRUE(shown(*panel, 406));
  EXPECT_FALSE(shown(*panel, 410));

  // Five or fewer: one row, nothing to scroll, the scroller hidden.
  for (int i = 5; i <= 11; ++i) desktop.removeRunningApplication(400 + i);
  drain();
  list = panel->listScrollView();
  EXPECT_FALSE(list->scrollerShown());
  EXPECT_EQ(list->maxVerticalOffset(), 0.0);
  EXPECT_TRUE(shown(*panel, 404));
}

TEST_F(DockPanelTest, NetworkChangesRedrawTheIconAndItsTooltip) {
  panel->SystemPanel();
  EXPECT_EQ(panel->networkImageShown(), NetworkImage::WifiFair);
  EXPECT_NE(panel->networkIconView()->toolTip().find("Signal Strength: 40"), std::string::npos);
  HVDockPanel::setNetworkFactsSource([] { return NetworkFacts{true, false, 0, 100, "eth0", true}; });
  hv::NotificationCenter::defaultCenter().post("NetworkTypeChanged", nullptr, hv::Value("Ethernet/LAN"));
  EXPECT_EQ(panel->networkImageShown(), NetworkImage::WifiFair);  // redrawn from the main queue
  drain();
  EXPECT_EQ(panel->networkImageShown(), NetworkImage::Ethernet);
  EXPECT_EQ(panel->networkIconView()->toolTip(), "Network Name: eth0\nNetwork Type: Ethernet\nInternet Available: Yes");
}

}  // namespace
}  // namespace watcherstest
