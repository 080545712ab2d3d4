// The status page: polls the logger's JSON API once a second and redraws the
// tables and the trend plots in place. Every text from the logger goes into the
// page as text (textContent), never as markup.
"use strict";

(function () {
  const params = new URLSearchParams(window.location.search);
  const token = params.get("token");
  const headers = token ? { Authorization: "Bearer " + token } : {};

  // ?plot=c1000.a,c1000.b&mode=together opens the page with those plots.
  const selected = new Set((params.get("plot") || "").split(",").filter((n) => n !== ""));
  let chooseDefault = selected.size === 0;
  let tagNames = [];
  const charts = new Map();  // plot key -> {graph, box}
  let plotMode = params.get("mode") === "together" ? "together" : "separate";
  let busy = false;

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }

  async function getJson(path) {
    const res = await fetch(path, { headers: headers, cache: "no-store" });
    if (!res.ok) throw new Error(path + ": " + res.status + " " + (await res.text()).trim());
    return res.json();
  }

  function orDash(v) { return v === null || v === undefined || v === "" ? "\u2013" : v; }

  function formatNumber(v) {
    if (v === null || v === undefined) return "?";
    return String(v);
  }

  function setRows(table, rows) {
    const body = table.tBodies[0];
    while (body.rows.length > rows.length) body.deleteRow(-1);
    rows.forEach((cells, i) => {
      const tr = body.rows[i] || body.insertRow();
      while (tr.cells.length > cells.length) tr.deleteCell(-1);
      cells.forEach((c, j) => {
        const td = tr.cells[j] || tr.insertCell();
        const cell = typeof c === "object" && c !== null ? c : { text: c };
        const text = String(orDash(cell.text));
        if (td.textContent !== text) td.textContent = text;
        if (cell.cls) td.className = cell.cls; else td.removeAttribute("class");
      });
    });
  }

  function facts(table, pairs) {
    const body = table.tBodies[0];
    while (body.rows.length > pairs.length) body.deleteRow(-1);
    pairs.forEach(([name, value], i) => {
      const tr = body.rows[i] || body.insertRow();
      if (tr.cells.length === 0) { tr.appendChild(el("th")); tr.appendChild(el("td")); }
      tr.cells[0].textContent = name;
      tr.cells[1].textContent = String(orDash(value));
    });
  }

  function showLogger(s) {
    const l = s.logger;
    const badge = document.getElementById("run-state");
    const state = l.in_error ? "error" : l.running ? "running" : "stopped";
    badge.textContent = l.in_error ? "running, with read errors" : state;
    badge.className = "badge " + state;
    facts(document.getElementById("logger"), [
      ["Version", l.version],
      ["Configuration", l.config_file],
      ["Data file", l.data_file + (l.data_file_bytes !== null ? " (" + l.data_file_bytes + " bytes)" : "")],
      ["State", l.running ? "running" : "stopped"],
      ["Rows written", l.rows_written],
      ["Read cycles", l.read_cycles],
      ["Read errors", l.read_errors],
      ["Last row", l.last_row_time],
    ]);
  }

  function showControllers(s) {
    setRows(document.getElementById("controllers"), s.controllers.map((c) => [
      "c" + c.nad,
      { text: c.up ? "up" : "down", cls: c.up ? "up" : "down" },
      c.state,
      c.last_good_answer,
      { text: c.round_trip_seconds === null ? null : (c.round_trip_seconds * 1000).toFixed(1) + " ms", cls: "num" },
      { text: c.reads, cls: "num" },
      { text: c.read_errors, cls: "num" },
      c.last_error,
    ]));
  }

  function showMqtt(s) {
    const section = document.getElementById("mqtt-section");
    section.hidden = !s.mqtt;
    if (!s.mqtt) return;
    facts(document.getElementById("mqtt"), [
      ["Broker", s.mqtt.broker],
      ["Connected", s.mqtt.connected ? "yes" : "no"],
      ["Rows in the spool", s.mqtt.spool_rows],
      ["Bytes in the spool", s.mqtt.spool_bytes],
    ]);
  }

  function rebuildTagRows(tags) {
    const body = document.getElementById("tags").tBodies[0];
    body.textContent = "";
    for (const t of tags) {
      const tr = body.insertRow();
      const box = el("input");
      box.type = "checkbox";
      box.checked = selected.has(t.name);
      box.addEventListener("change", () => {
        if (box.checked) selected.add(t.name); else selected.delete(t.name);
        refreshPlots();
      });
      tr.insertCell().appendChild(box);
      tr.insertCell().textContent = t.name;
      tr.insertCell().className = "num";
      tr.insertCell();
    }
  }

  function showTags(s) {
    const names = s.tags.map((t) => t.name);
    if (names.join("\n") !== tagNames.join("\n")) {
      tagNames = names;
      for (const name of [...selected]) if (!names.includes(name)) selected.delete(name);
      if (chooseDefault) {
        const first = s.tags.find((t) => t.state === "value");
        if (first) { selected.add(first.name); chooseDefault = false; }
      }
      rebuildTagRows(s.tags);
    } else if (chooseDefault) {
      const first = s.tags.find((t) => t.state === "value");
      if (first) { selected.add(first.name); chooseDefault = false; rebuildTagRows(s.tags); }
    }
    const body = document.getElementById("tags").tBodies[0];
    s.tags.forEach((t, i) => {
      const tr = body.rows[i];
      const value = t.state === "value" ? formatNumber(t.value) : t.state === "unread" ? "?" : "";
      if (tr.cells[2].textContent !== value) tr.cells[2].textContent = value;
      tr.cells[2].className = "num" + (t.state === "unread" ? " unread" : "");
      const time = orDash(t.time);
      if (tr.cells[3].textContent !== time) tr.cells[3].textContent = time;
    });
  }

  function plotBox(key, title) {
    let entry = charts.get(key);
    if (entry) return entry;
    const box = el("div", null, "plot-box");
    box.appendChild(el("h3", title));
    const area = el("div", null, "plot");
    box.appendChild(area);
    document.getElementById("plots").appendChild(box);
    entry = { box: box, area: area, graph: null };
    charts.set(key, entry);
    return entry;
  }

  function draw(entry, labels, rows) {
    entry.box.dataset.points = String(rows.length);
    if (rows.length === 0) {
      if (entry.graph) { entry.graph.destroy(); entry.graph = null; }
      entry.area.textContent = "";
      entry.area.appendChild(el("div", "no points in the last hour", "plot-empty"));
      return;
    }
    if (!entry.graph) {
      entry.area.textContent = "";
      entry.graph = new Dygraph(entry.area, rows, {
        labels: labels,
        connectSeparatedPoints: false,
        drawPoints: rows.length < 120,
        legend: "always",
        labelsSeparateLines: false,
        strokeWidth: 1.5,
      });
    } else {
      entry.graph.updateOptions({ file: rows, labels: labels, drawPoints: rows.length < 120 });
    }
  }

  async function refreshPlots() {
    const names = tagNames.filter((n) => selected.has(n));
    const histories = await Promise.all(names.map((n) =>
      getJson("/api/history?minutes=60&tag=" + encodeURIComponent(n))));
    const wanted = new Set();
    if (plotMode === "separate") {
      histories.forEach((h) => {
        const key = "tag:" + h.tag;
        wanted.add(key);
        draw(plotBox(key, h.tag), ["time", h.tag],
             h.points.map((p) => [new Date(p[0]), p[1]]));
      });
    } else if (histories.length > 0) {
      // The tags share the rows they were read in; a tag without a point in
      // a row is left open there.
      const key = "together";
      wanted.add(key);
      const byTime = new Map();
      histories.forEach((h, i) => {
        for (const [t, v] of h.points) {
          let row = byTime.get(t);
          if (!row) { row = new Array(histories.length + 1).fill(null); row[0] = new Date(t); byTime.set(t, row); }
          row[i + 1] = v;
        }
      });
      const rows = [...byTime.keys()].sort((a, b) => a - b).map((t) => byTime.get(t));
      const entry = plotBox(key, histories.map((h) => h.tag).join(", "));
      entry.box.querySelector("h3").textContent = histories.map((h) => h.tag).join(", ");
      if (entry.graph && entry.graph.getLabels().length !== histories.length + 1) {
        entry.graph.destroy();
        entry.graph = null;
      }
      draw(entry, ["time"].concat(histories.map((h) => h.tag)), rows);
    }
    for (const [key, entry] of charts) {
      if (wanted.has(key)) continue;
      if (entry.graph) entry.graph.destroy();
      entry.box.remove();
      charts.delete(key);
    }
    document.getElementById("plots").className = plotMode;
  }

  async function tick() {
    if (busy) return;
    busy = true;
    const problem = document.getElementById("problem");
    try {
      const s = await getJson("/api/status");
      showLogger(s);
      showControllers(s);
      showMqtt(s);
      showTags(s);
      await refreshPlots();
      document.getElementById("updated").textContent = "updated " + new Date().toLocaleTimeString();
      problem.textContent = "";
    } catch (e) {
      problem.textContent = "The logger does not answer: " + e.message;
    } finally {
      busy = false;
    }
  }

  for (const radio of document.querySelectorAll("input[name=plot-mode]")) {
    radio.checked = radio.value === plotMode;
    radio.addEventListener("change", () => {
      if (!radio.checked) return;
      plotMode = radio.value;
      refreshPlots();
    });
  }
  tick();
  window.setInterval(tick, 1000);
})();
