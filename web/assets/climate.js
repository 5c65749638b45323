// The station's history as people read it: the records of today,
// yesterday, this month, this year and all time, and a month's or a year's
// climate summary with its text for download, from /api/records and
// /api/climate.
"use strict";

(() => {
  const PERIODS = ["today", "yesterday", "month", "year", "all"];
  // The summary shown: "month" or "year".
  let kind = "month";
  // The month and year picked at first are the host's, from /api/records.
  let hostPicked = false;
  const $ = (id) => document.getElementById(id);

  function format(value, unit, decimals) {
    if (value === null || value === undefined) return "–";
    const text = value.toFixed(decimals === undefined ? unit.decimals : decimals).replace("-", "−");
    return unit && unit.symbol ? text + " " + unit.symbol : text;
  }
  const clock = (iso) => (iso ? iso.slice(11, 16) : "");
  const stamp = (iso) => (iso ? iso.slice(0, 10) + " " + clock(iso) : "");
  const monthDay = (iso) => (iso ? iso.slice(5, 10) : "");

  async function getJSON(url) {
    const response = await fetch(url, { cache: "no-store" });
    const body = await response.json();
    if (!response.ok) throw new Error(body.error || response.statusText);
    return body;
  }

  function cell(row, text, note, tag) {
    const el = document.createElement(tag || "td");
    el.textContent = text;
    if (note) {
      const small = document.createElement("small");
      small.textContent = note;
      el.append(" ", small);
    }
    row.append(el);
    return el;
  }

  function showStation(station) {
    $("climate-station").textContent =
      station.name + " · " + station.altitude_m + " m · " + station.position;
  }

  // ---------------------------------------------------------------------
  // Records

  function recordValue(record, found) {
    if (!found) return ["–", ""];
    if (record.key === "dry_run")
      return [found.value + (found.value === 1 ? " day" : " days"), found.from + " – " + found.to];
    const direction = found.direction ? " " + found.direction.compass : "";
    return [format(found.value, record.unit) + direction, stamp(found.time)];
  }

  async function loadRecords() {
    const answer = await getJSON("/api/records");
    showStation(answer.station);
    if (!hostPicked && answer.at) {
      // The host's local time as the API writes it, whatever the browser's zone.
      $("climate-month").value = answer.at.slice(0, 7);
      $("climate-year").value = answer.at.slice(0, 4);
      hostPicked = true;
    }
    const body = $("records-body");
    body.replaceChildren();
    for (const record of answer.records) {
      const row = document.createElement("tr");
      row.dataset.key = record.key;
      cell(row, record.label, "", "th");
      for (const period of PERIODS) {
        const [value, when] = recordValue(record, record[period]);
        cell(row, value, when).dataset.period = period;
      }
      body.append(row);
    }
    $("records-table").dataset.loaded = String(Date.now());
  }

  // ---------------------------------------------------------------------
  // Month and year summaries

  // One row of a summary table: a day, a month, or the period's totals.
  // `when` turns the time of an extreme into its text.
  function summaryRow(label, f, units, when, incomplete) {
    const row = document.createElement("tr");
    if (incomplete) row.className = "incomplete";
    cell(row, label + (incomplete ? " *" : ""), "", "th");
    cell(row, format(f.mean_temperature, units.temperature));
    cell(row, format(f.high.value, units.temperature), when(f.high.time));
    cell(row, format(f.low.value, units.temperature), when(f.low.time));
    cell(row, format(f.heating_degree_days, null, 1));
    cell(row, format(f.cooling_degree_days, null, 1));
    cell(row, format(f.rain, units.rain));
    cell(row, format(f.mean_wind, units.wind_speed));
    cell(row, format(f.gust.value, units.wind_speed) +
              (f.gust_direction.compass ? " " + f.gust_direction.compass : ""), when(f.gust.time));
    cell(row, f.dominant_direction.compass || "–");
    return row;
  }

  function showCounts(answer) {
    const f = answer.summary, t = answer.thresholds, u = answer.units;
    const lines = [];
    t.rain_at_least.forEach((v, i) =>
      lines.push("Days with rain of at least " + format(v, u.rain) + ": " + f.rain_days[i]));
    t.high_above.forEach((v, i) =>
      lines.push("Days with the highest above " + format(v, u.temperature) + ": " +
                 f.high_above_days[i]));
    t.low_below.forEach((v, i) =>
      lines.push("Days with the lowest below " + format(v, u.temperature) + ": " +
                 f.low_below_days[i]));
    lines.push("Degree days from " + format(answer.degree_day_base, u.temperature));
    const before = answer.year_before;
    if (before) {
      lines.push((answer.month ? "The same month of " : "The year before, ") +
                 before.period.slice(0, 4) + ": mean " +
                 format(before.mean_temperature, u.temperature) + ", high " +
                 format(before.high.value, u.temperature) + ", low " +
                 format(before.low.value, u.temperature) + ", rain " + format(before.rain, u.rain) +
                 ", heating degree days " + format(before.heating_degree_days, null, 1));
    }
    const list = $("climate-counts");
    list.replaceChildren(...lines.map((text) => {
      const item = document.createElement("li");
      item.textContent = text;
      return item;
    }));
  }

  async function loadSummary() {
    const period = kind === "month" ? $("climate-month").value : $("climate-year").value;
    const table = $("climate-table");
    const note = $("climate-note");
    $("climate-download").href = "/reports/" + period + ".txt";
    $("climate-download").download = period + ".txt";
    $("climate-first").textContent = kind === "month" ? "Day" : "Month";
    const body = $("climate-body");
    body.replaceChildren();
    try {
      const answer = await getJSON("/api/climate?" + kind + "=" + encodeURIComponent(period));
      showStation(answer.station);
      if (kind === "month") {
        for (const d of answer.days)
          body.append(summaryRow(d.date.slice(8), d, answer.units, clock, !d.complete));
      } else {
        for (const m of answer.months)
          body.append(summaryRow(m.month, m, answer.units, monthDay, false));
      }
      const total = summaryRow(kind === "month" ? "Month" : "Year", answer.summary, answer.units,
                               monthDay, false);
      total.className = "total";
      body.append(total);
      showCounts(answer);
      note.textContent = answer.summary.complete_days < answer.summary.days
        ? "* incomplete day (rows for less than 80 % of it): left out of the means and degree days"
        : "";
    } catch (e) {
      note.textContent = e.message;
      $("climate-counts").replaceChildren();
    }
    table.dataset.loaded = kind + " " + period;
  }

  // ---------------------------------------------------------------------

  function chooseView(button) {
    const view = button.dataset.view;
    for (const b of document.querySelectorAll("[data-view]"))
      b.setAttribute("aria-pressed", String(b === button));
    $("view-records").hidden = view !== "records";
    $("view-summary").hidden = view === "records";
    if (view === "records") {
      return loadRecords().catch((e) => {
        $("records-body").replaceChildren();
        $("climate-station").textContent = e.message;
      });
    }
    kind = view;
    $("pick-month").hidden = kind !== "month";
    $("pick-year").hidden = kind !== "year";
    return loadSummary();
  }

  function start() {
    // Until /api/records answers, the browser's own month.
    const now = new Date();
    $("climate-month").value = now.getFullYear() + "-" + String(now.getMonth() + 1).padStart(2, "0");
    $("climate-year").value = String(now.getFullYear());
    for (const b of document.querySelectorAll("[data-view]"))
      b.addEventListener("click", () => chooseView(b));
    $("climate-month").addEventListener("change", loadSummary);
    $("climate-year").addEventListener("change", loadSummary);
    window.nimbulogClimate = { chooseView, loadRecords, loadSummary };
    chooseView(document.querySelector("[data-view=records]"));
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
