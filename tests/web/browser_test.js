// The station page in headless chromium, driven by playwright-core, against
// nimbulog-web on seeded archives:
//   - the current values shown are the seeded ones, in the configured units,
//     each with the decimals of its quantity (the table below), and so are
//     the charts' axes;
//   - the year's caption gives the lowest and highest values of the archive
//     over the span, the extremes of the rows rather than of bucket means;
//   - every chart has drawn every series (its colour is on the canvas), and
//     says its figures as text;
//   - the range switch fetches and draws 7 days, 30 days and a year;
//   - the page takes its next minute without a reload;
//   - it fits a phone's width;
//   - the Records table shows each record of /api/records, and the month
//     and year views each day or month of /api/climate with the text report
//     for download;
//   - the stale banner shows for an old archive and not for a fresh one,
//     and says when the last reading was taken;
//   - on an archive whose last 24 hours are rows a quarter of an hour apart
//     (the station's ring) every 24-hour chart draws a line, in a browser
//     whose zone is not the host's, and its times are the host's;
//   - nothing it loads is refused (no console errors: no CSP violation, no
//     missing file);
//   - its files come by their versioned names, and the long series
//     compressed with gzip (which the browser unpacks to draw them).
// The page on a year of rows at 1280 and 390 px goes to OUT_DIR/web.png and
// web-phone.png, the month view to OUT_DIR/climate.png, and each to docs/
// when NIMBULOG_UPDATE_GOLDEN is set.  The archive is read back with the
// sqlite3 program.
//
// node browser_test.js NIMBULOG_WEB WEB_SEED_ARCHIVE OUT_DIR
// Exit status 0 passed, 1 failed, 77 skipped (no chromium or playwright-core).
"use strict";

const { spawn, execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [webProgram, seeder, outDir] = process.argv.slice(2);
const SKIP = 77;
const SOURCE = path.resolve(__dirname, "..", "..");
const MINUTE = 60, HOUR = 3600, DAY = 86400;
const WAIT_MS = 15000;  // a bound on every wait, not a speed requirement

function skip(reason) {
  console.log("SKIPPED: " + reason);
  process.exit(SKIP);
}

function loadPlaywright() {
  try {
    return require(path.join(SOURCE, "web", "node_modules", "playwright-core"));
  } catch (e) {
    skip("playwright-core is not installed in web/node_modules (scripts/setup runs npm ci there)");
  }
}

// Chromium from NIMBULOG_CHROMIUM, or the first chromium on PATH.
function findChromium() {
  if (process.env.NIMBULOG_CHROMIUM) return process.env.NIMBULOG_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) { /* not here */ }
    }
  }
  skip("chromium is not on PATH (scripts/setup installs Debian's chromium)");
}

function check(condition, what) {
  if (!condition) throw new Error("FAILED: " + what);
  console.log("ok: " + what);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nimbulog-web-browser-"));
const servers = [];

function seed(archive, newest, days, outTemp, interval) {
  const args = [archive, String(newest), String(days)];
  if (outTemp !== undefined) args.push(String(outTemp));
  if (interval !== undefined) args.push(String(interval));
  execFileSync(seeder, args, { stdio: "inherit" });
}

// Starts nimbulog-web on a free loopback port; resolves with its address
// once it says it is serving.
function startServer(name, archive) {
  const config = path.join(work, name + ".conf");
  fs.writeFileSync(config, [
    "ARCHIVE_DATABASE " + archive, "WEB_ADDRESS 127.0.0.1", "WEB_PORT 0",
    "TEMPERATURE F", "WIND_SPEED km/h", "STATION_NAME Hilltop", "STATION_ALTITUDE 312", ""].join("\n"));
  const child = spawn(webProgram, ["-c", config], {
    env: { ...process.env, TZ: "UTC" }, stdio: ["ignore", "inherit", "pipe"] });
  servers.push(child);
  return new Promise((resolve, reject) => {
    let said = "";
    const timer = setTimeout(() => reject(new Error("nimbulog-web did not start: " + said)),
                             WAIT_MS);
    child.stderr.on("data", (chunk) => {
      said += chunk;
      process.stderr.write(chunk);
      const serving = /serving (http:\/\/\S+)/.exec(said);
      if (serving) {
        clearTimeout(timer);
        resolve(serving[1]);
      }
    });
    child.on("exit", (status) => reject(new Error("nimbulog-web ended (" + status + "): " + said)));
  });
}

async function stopServers() {
  for (const child of servers) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    const ended = new Promise((resolve) => child.on("exit", resolve));
    process.kill(child.pid, "SIGTERM");
    await ended;
  }
}

async function openPage(browser, url, errors, viewport, timezoneId = "UTC") {
  const context = await browser.newContext({ viewport, timezoneId });
  const page = await context.newPage();
  // A day without rows is answered with 404, which the browser reports.
  page.on("console", (m) => {
    const where = m.location().url || "";
    if (m.type() === "error" && !where.includes("/api/day")) errors.push(m.text() + " " + where);
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("requestfailed", (r) => errors.push("request failed: " + r.url()));
  await page.goto(url, { waitUntil: "load" });
  return page;
}

const CHART_IDS = ["temperature", "humidity", "pressure", "wind", "rain"];

// Waits until every chart has drawn its series for `range`; returns the
// latest drawing time in ms since the navigation started.
async function waitForCharts(page, range) {
  await page.waitForFunction(([ids, r]) => ids.every((id) => {
    const el = document.getElementById("chart-" + id);
    return el.dataset.drawn && el.dataset.range === r;
  }), [CHART_IDS, range], { timeout: WAIT_MS });
  return page.evaluate((ids) => Math.max(...ids.map((id) =>
    Number(document.getElementById("chart-" + id).dataset.drawn))), CHART_IDS);
}

// Pixels of each series' colour on each chart's canvas.
async function seriesPixels(page) {
  return page.evaluate(() => {
    const out = {};
    for (const [id, u] of Object.entries(window.nimbulog.charts)) {
      const ctx = u.ctx;
      const { width, height } = ctx.canvas;
      const pixels = ctx.getImageData(0, 0, width, height).data;
      out[id] = u.series.slice(1).map((s) => {
        const hex = s.stroke();
        const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
        let n = 0;
        for (let i = 0; i < pixels.length; i += 4) {
          const d = Math.abs(pixels[i] - want[0]) + Math.abs(pixels[i + 1] - want[1]) +
                    Math.abs(pixels[i + 2] - want[2]);
          if (d < 40 && pixels[i + 3] > 200) ++n;
        }
        return n;
      });
    }
    return out;
  });
}

const text = (page, id) => page.textContent("#" + id).then((t) => t.trim());

// The displayed precision, as people read the station: temperatures to one
// decimal, humidity whole, pressure in hPa to one, wind to one, rain in mm
// to one.
const DECIMALS = { temperature: 1, humidity: 0, pressure: 1, wind: 1, rain: 1 };
const fixed = (value, kind) => value.toFixed(DECIMALS[kind]);
const fahrenheit = (celsius) => celsius * 9 / 5 + 32;

async function checkCurrent(page, newest) {
  // The newest row as web_seed_archive writes it, converted and rounded.
  const expected = {
    "now-outTemp": fixed(fahrenheit(12.5), "temperature") + " °F",
    "now-outHumidity": fixed(55, "humidity") + " %",
    "now-dewpoint": fixed(fahrenheit(7.1), "temperature") + " °F",
    "now-windchill": fixed(fahrenheit(11.9), "temperature") + " °F",
    "now-inTemp": fixed(fahrenheit(22.8), "temperature") + " °F",
    "now-inHumidity": fixed(41, "humidity") + " %",
    "now-barometer": fixed(1016.4, "pressure") + " hPa",
    "now-windSpeed": fixed(3.6 * 3.6, "wind") + " km/h",
    "now-windGust": fixed(7.2 * 3.6, "wind") + " km/h",
    "now-direction": "225° SW",
    "now-rainRate": fixed(1.2, "rain") + " mm/h",
    "now-rain-1h": fixed(0.2, "rain") + " mm",
    "now-rain-24h": fixed(3.2, "rain") + " mm",
  };
  check(expected["now-outTemp"] === "54.5 °F" && expected["now-rain-24h"] === "3.2 mm",
        "the precision table gives one decimal for temperature and rain");
  // Today's rain: the newest row's, and the shower's half hour when it fell
  // after midnight (UTC, the host's zone here).
  const midnight = Math.floor(newest / DAY) * DAY;
  let today = 0.2;
  for (let t = newest - 6 * HOUR + MINUTE; t <= newest - 6 * HOUR + HOUR / 2; t += MINUTE)
    if (t >= midnight) today += 0.1;
  expected["now-rain-today"] = fixed(today, "rain") + " mm";
  for (const [id, want] of Object.entries(expected))
    check(await text(page, id) === want, id + " shows " + want + " (" + await text(page, id) + ")");
  check(/^[+−]?\d+\.\d hPa$/.test(await text(page, "now-barometer-change")),
        "the 3-hour pressure change is shown");
  check(/^today low −?\d+\.\d °F at \d\d:\d\d, high −?\d+\.\d °F at \d\d:\d\d$/.test(
          await text(page, "today-outTemp")),
        "today's low and high are shown with one decimal and their times");
  // The y axes' labels, for a tick at 12.345 of each chart's unit.
  const ticks = await page.evaluate(() => Object.fromEntries(Object.entries(
    window.nimbulog.charts).map(([id, u]) => [id, u.axes[1].values(u, [12.345])[0]])));
  const wanted = { temperature: "12.3", humidity: "12", pressure: "12.3", wind: "12.3",
                   rain: "12.3" };
  for (const id of CHART_IDS)
    check(ticks[id] === wanted[id], "the " + id + " axis shows " + wanted[id] + " (" + ticks[id] +
          ")");
  const needle = await page.getAttribute("#needle", "transform");
  check(needle === "rotate(225)", "the compass needle points to 225°");
}

async function checkCharts(page, range) {
  const pixels = await seriesPixels(page);
  for (const id of CHART_IDS)
    check(pixels[id].every((n) => n > 20),
          range + ": chart " + id + " has drawn each series (" + pixels[id].join(", ") + " px)");
  for (const id of CHART_IDS)
    check(/\d/.test(await text(page, "figures-" + id)), range + ": chart " + id + " says its figures");
}

// Rows a quarter of an hour apart are joined into lines; the browser's zone
// (half an hour off the host's) changes none of the times shown.
async function checkQuarterHours(browser, url, newest, errors) {
  const page = await openPage(browser, url, errors, { width: 1280, height: 900 }, "Asia/Kolkata");
  await waitForCharts(page, "1d");
  check(await page.isHidden("#banner"), "no stale banner for rows a quarter of an hour apart");
  await checkCharts(page, "1d of quarter hours");
  const legend = await page.evaluate(() => {
    const u = window.nimbulog.charts.temperature;
    u.setCursor({ left: u.valToPos(u.data[0][u.data[0].length - 1], "x"), top: 10 });
    return document.querySelector("#chart-temperature .u-legend .u-series:first-child .u-value")
      .textContent;
  });
  const hostTime = new Date(Math.floor(newest / 120) * 120 * 1000).toISOString();
  const expected = hostTime.slice(0, 10) + " " + hostTime.slice(11, 16);
  check(legend === expected, "the legend shows the host's time " + expected + " (" + legend + ")");
  const rain = await text(page, "figures-rain");
  check(/\(\d{4}-\d\d-\d\d \d\d:00\)/.test(rain),
        "the rain figures name a whole hour of the host's clock: " + rain);
  await page.context().close();
}

async function checkRanges(page, newest) {
  const spans = { "7d": 7 * DAY, "30d": 30 * DAY, "1y": 365 * DAY, "1d": DAY };
  for (const [range, seconds] of Object.entries(spans)) {
    await page.click('button[data-range="' + range + '"]');
    await waitForCharts(page, range);
    const shown = await page.evaluate(() => {
      const u = window.nimbulog.charts.temperature;
      return { min: u.scales.x.min, max: u.scales.x.max, first: u.data[0][0] };
    });
    check(Math.abs(shown.max - shown.min - seconds) < HOUR, range + ": the x axis spans it");
    // The archive holds a year; the charts show as much of it as fits.
    const held = Math.min(seconds, 365 * DAY);
    check(newest - shown.first > held - 2 * DAY, range + ": the data reach back over the span");
    await checkCharts(page, range);
  }
}

// The value of a record or summary as the page writes it.
const shownValue = (value, decimals) => value.toFixed(decimals).replace("-", "−");

async function checkClimate(page) {
  await page.waitForSelector("#records-table[data-loaded]", { timeout: WAIT_MS });
  const records = await page.evaluate(() => fetch("/api/records").then((r) => r.json()));
  const rows = await page.$$eval("#records-body tr", (trs) => trs.map((tr) => ({
    key: tr.dataset.key, all: tr.querySelector("[data-period=all]").textContent })));
  check(rows.length === records.records.length && rows.length >= 19,
        "the Records table has a row for each of the " + records.records.length + " records");
  for (const record of records.records) {
    const row = rows.find((r) => r.key === record.key);
    const found = record.all;
    if (found === null || found.value === null) {
      // A record of a column no row holds (the seeded rows have no heat index).
      check(row && row.all.trim() === "–", "Records, all time: " + record.label + " none");
      continue;
    }
    const want = record.key === "dry_run" ? found.value + " day" : shownValue(found.value, record.unit.decimals);
    check(row && row.all.startsWith(want) &&
          (record.key === "dry_run" || row.all.includes(found.time.slice(0, 10))),
          "Records, all time: " + record.label + " " + (row ? row.all : "missing"));
  }

  await page.click('button[data-view="month"]');
  // The climate's view buttons are not the charts' ranges.
  await page.waitForTimeout(300);
  check(await page.isHidden("#banner"), "choosing a climate view leaves the charts as they are");
  const month = await page.inputValue("#climate-month");
  check(month === records.at.slice(0, 7), "the month view starts at the host's month " + month);
  await page.waitForSelector('#climate-table[data-loaded="month ' + month + '"]', { timeout: WAIT_MS });
  const summary = await page.evaluate((m) =>
    fetch("/api/climate?month=" + m).then((r) => r.json()), month);
  const cells = await page.$$eval("#climate-body tr", (trs) =>
    trs.map((tr) => [...tr.children].map((c) => c.textContent)));
  check(cells.length === summary.days.length + 1,
        "the month view lists the " + summary.days.length + " days of " + month + " and the month");
  summary.days.forEach((d, i) => {
    const high = shownValue(d.high.value, summary.units.temperature.decimals);
    check(cells[i][0].startsWith(d.date.slice(8)) && cells[i][2].startsWith(high),
          "month view, " + d.date + ": highest " + cells[i][2]);
  });
  const link = await page.getAttribute("#climate-download", "href");
  check(link === "/reports/" + month + ".txt", "the month's text is offered for download: " + link);
  const report = await page.evaluate((l) => fetch(l).then((r) => r.text()), link);
  check(report.includes("MONTHLY CLIMATE SUMMARY") && report.includes("Station: "),
        "the report is the month's summary in text");

  const shot = path.join(outDir, "climate.png");
  await (await page.$("#climate")).screenshot({ path: shot });
  if (process.env.NIMBULOG_UPDATE_GOLDEN) fs.copyFileSync(shot, path.join(SOURCE, "docs", "climate.png"));

  await page.click('button[data-view="year"]');
  const year = await page.inputValue("#climate-year");
  await page.waitForSelector('#climate-table[data-loaded="year ' + year + '"]', { timeout: WAIT_MS });
  const yearly = await page.evaluate((y) => fetch("/api/climate?year=" + y).then((r) => r.json()), year);
  const yearRows = await page.$$eval("#climate-body tr", (trs) => trs.length);
  check(yearRows === yearly.months.length + 1,
        "the year view lists the " + yearly.months.length + " months of " + year + " and the year");
  await page.click('button[data-view="records"]');
}

// The page's next minute: a new row arrives, the clock moves on a minute,
// and the new value is shown without a reload.
async function checkRefresh(browser, url, archive, newest, errors) {
  const context = await browser.newContext({ timezoneId: "UTC" });
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.clock.install();
  await page.goto(url, { waitUntil: "load" });
  await waitForCharts(page, "1d");
  await page.evaluate(() => { window.notReloaded = true; });
  seed(archive, newest + MINUTE, 0, 25);
  await page.clock.runFor(61000);
  await page.waitForFunction(() => document.getElementById("now-outTemp").textContent === "77.0 °F",
                             null, { timeout: WAIT_MS });
  check(await page.evaluate(() => window.notReloaded === true),
        "the page shows the next minute's row without a reload");
  await context.close();
}

// The year's caption against the archive itself: the lowest and highest
// outdoor temperature of the rows in the span (not of the buckets' means),
// and the newest row; times on the x axis are 24-hour, day before month.
async function checkYear(page, archive) {
  await page.click('button[data-range="1y"]');
  await waitForCharts(page, "1y");
  const [from, to] = await page.evaluate(() => [window.nimbulog.from, window.nimbulog.to]);
  const [low, high] = execFileSync("sqlite3", ["-readonly", archive,
    "SELECT min(outTemp), max(outTemp) FROM archive WHERE dateTime BETWEEN " + from + " AND " + to],
  { encoding: "utf8" }).trim().split("|").map(Number);
  const minus = (t) => t.replace("-", "−");
  const want = "Outdoor: latest 54.5 °F; lowest " + minus(fixed(fahrenheit(low), "temperature")) +
    " °F, highest " + minus(fixed(fahrenheit(high), "temperature")) + " °F";
  const caption = await text(page, "figures-temperature");
  check(caption.startsWith(want + ". Dew point: latest "), "the year caption reads " + want +
        " (" + caption + ")");
  const means = await page.evaluate(() => {
    const ys = window.nimbulog.charts.temperature.data[1].filter((y) => y !== null);
    return [Math.min(...ys), Math.max(...ys)];
  });
  check(fahrenheit(low) < means[0] - 1 && fahrenheit(high) > means[1] + 1,
        "the year's extremes lie beyond its daily means (" + means.join(", ") + " °F)");
  const rain = await text(page, "figures-rain");
  check(/^Rain in this span: \d+\.\d mm; most \d+\.\d mm \(\d{4}-\d\d-\d\d \d\d:\d\d\)\.$/.test(rain),
        "the rain caption names its unit once: " + rain);
  const labels = await page.evaluate(() => {
    const u = window.nimbulog.charts.temperature;
    const day = Date.UTC(2026, 11, 24, 14, 5) / 1000, newest = u.data[0].length - 1;
    return [u.axes[0].values(u, [day], 0, 50, 3600)[0], u.axes[0].values(u, [day], 0, 50, 86400)[0],
            u.axes[0].values(u, [day], 0, 50, 30 * 86400)[0],
            u.series[0].value(u, u.data[0][newest], 0, newest)];
  });
  check(labels.slice(0, 3).join(", ") === "14:05, 24 Dec, Dec 2026" &&
          /^\d{4}-\d\d-\d\d \d\d:\d\d$/.test(labels[3]),
        "chart times read 14:05, 24 Dec, Dec 2026 and a 24-hour legend (" + labels.join(", ") + ")");
}

// Chart times in a browser in Budapest are the host's (UTC): the instant
// 14:05 UTC reads 14:05 on the axis, the host's midnight is its day, and
// Budapest's midnight is an hour of the host's.
async function checkZone(browser, url, errors) {
  const context = await browser.newContext({ timezoneId: "Europe/Budapest" });
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url, { waitUntil: "load" });
  await waitForCharts(page, "1d");
  const labels = await page.evaluate(() => {
    const u = window.nimbulog.charts.temperature;
    const day = Date.UTC(2026, 11, 24, 14, 5) / 1000, midnight = Date.UTC(2026, 11, 24) / 1000;
    const budapestMidnight = Date.UTC(2026, 11, 23, 23) / 1000;
    return [day, midnight, budapestMidnight].map((t) => u.axes[0].values(u, [t], 0, 50, 3600)[0]);
  });
  check(labels.join(", ") === "14:05, 24 Dec, 23:00",
        "in Budapest chart times are the host's: 14:05, 24 Dec at its midnight, 23:00 (" +
        labels.join(", ") + ")");
  await context.close();
}

// The page's own files by the names with a hash of their bytes; the series
// smaller on the wire than unpacked.
async function checkEncoding(page) {
  const entries = await page.evaluate(() => performance.getEntriesByType("resource").map((e) =>
    ({ path: new URL(e.name).pathname, wire: e.encodedBodySize, unpacked: e.decodedBodySize })));
  const files = entries.filter((e) => e.path.startsWith("/assets/"));
  check(files.length >= 5 && files.every((e) => /\.[0-9a-f]{12}\.[a-z]+$/.test(e.path)),
        "the page's files come by versioned names: " + files.map((e) => e.path).join(", "));
  const series = entries.filter((e) => e.path === "/api/series" && e.unpacked >= 1024);
  check(series.length > 0 && series.every((e) => e.wire < e.unpacked * 0.75),
        "long series come compressed: " +
        series.map((e) => e.wire + " of " + e.unpacked + " bytes").join(", "));
}

// The page at a desktop's and a phone's width, on the year view.
async function screenshots(page) {
  const shots = [["web.png", 1280, 900], ["web-phone.png", 390, 844]];
  for (const [name, width, height] of shots) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(300);  // the page redraws its charts after a resize pause
    const overflow = await page.evaluate(() =>
      document.documentElement.scrollWidth - document.documentElement.clientWidth);
    check(overflow <= 0, "the page fits " + width + " px (overflow " + overflow + " px)");
    const shot = path.join(outDir, name);
    await page.screenshot({ path: shot, fullPage: true });
    if (process.env.NIMBULOG_UPDATE_GOLDEN) {
      fs.copyFileSync(shot, path.join(SOURCE, "docs", name));
      console.log("docs/" + name + " rewritten");
    }
  }
}

async function main() {
  const { chromium } = loadPlaywright();
  const executablePath = findChromium();
  fs.mkdirSync(outDir, { recursive: true });
  const now = Math.floor(Date.now() / 1000 / MINUTE) * MINUTE;
  const fresh = path.join(work, "fresh.sdb"), old = path.join(work, "old.sdb");
  const ring = path.join(work, "ring.sdb");
  seed(fresh, now, 365);
  seed(old, now - HOUR, 2);
  seed(ring, now, 1, 12.5, 15);
  const [freshUrl, oldUrl, ringUrl] = await Promise.all([
    startServer("fresh", fresh), startServer("old", old), startServer("ring", ring)]);
  const browser = await chromium.launch({
    executablePath,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const errors = [];
  try {
    const page = await openPage(browser, freshUrl, errors, { width: 1280, height: 900 });
    const drawnAt = await waitForCharts(page, "1d");
    const loaded = await page.evaluate(() =>
      performance.getEntriesByType("navigation")[0].loadEventEnd);
    console.log("figure: every chart drawn " + Math.round(drawnAt - loaded) +
                " ms after the load event (" + Math.round(drawnAt) + " ms after navigation)");
    await checkCurrent(page, now);
    check(await page.isHidden("#banner"), "no stale banner for a fresh archive");
    await checkCharts(page, "1d");
    await checkEncoding(page);
    await checkRanges(page, now);
    await checkYear(page, fresh);
    await checkClimate(page);
    await screenshots(page);

    await checkRefresh(browser, freshUrl, fresh, now, errors);
    await checkZone(browser, freshUrl, errors);
    await checkQuarterHours(browser, ringUrl, now, errors);

    const stale = await openPage(browser, oldUrl, errors, { width: 1280, height: 900 });
    await stale.waitForSelector("#banner:not([hidden])", { timeout: WAIT_MS });
    const banner = await text(stale, "banner");
    check(/^The last reading was taken at \d{4}-\d\d-\d\d \d\d:\d\d \(\d+ minutes ago\)\.$/
            .test(banner),
          "the stale banner shows for an archive an hour old: " + banner);
    check(errors.length === 0, "no errors in the browser: " + errors.join("; "));
  } finally {
    await browser.close();
  }
}

main()
  .then(async () => {
    await stopServers();
    fs.rmSync(work, { recursive: true, force: true });
    console.log("browser test passed");
  })
  .catch(async (e) => {
    console.error(e.stack || String(e));
    await stopServers();
    fs.rmSync(work, { recursive: true, force: true });
    process.exit(1);
  });
