// The node's dashboard. It reads the control interface of the node that
// served it, with the token this tab was given, every two seconds; every
// text from the node is put on the page as text, never as markup.
"use strict";

const TOKEN_KEY = "kv1-token";
const REFRESH_MS = 2000;
const HIDDEN_REFRESH_MS = 10000;  // a tab nobody looks at asks rarely
const REFUSED_REFRESH_MS = 10000;
const REQUEST_TIMEOUT_MS = 5000;
const TREND_SPAN_MS = 5 * 60 * 1000;
const TREND_SAMPLES = 160;
const MEMBER_ROWS_SHOWN = 200;
const CONTROLLER_PROBE_MS = 30000;

let token = null;
let activeTab = "node";
let timer = null;
const state = {
  status: null, peers: [], networks: [],
  controller: null, controllerProbed: 0,
  ctlNetworks: [], ctlSelected: null, ctlMembers: null,
  lastOk: 0, error: null,
};
const trends = new Map();  // peer address -> { latency, rateIn, rateOut, last }

// ---- text and elements ----

// Control characters shown as escapes, so a name cannot hide or fake text.
function visible(text) {
  return String(text).replace(/[\u0000-\u001f\u007f-\u009f]/g,
    (c) => "\\x" + c.charCodeAt(0).toString(16).padStart(2, "0"));
}

// el("td", {class: "x"}, "text", child...): strings become text nodes.
function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k.startsWith("data-")) e.setAttribute(k, v);
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(visible(c)));
  }
  return e;
}

function ago(ms, now) {
  if (!ms) return "never";
  const s = Math.max(0, (now - ms) / 1000);
  if (s < 1) return "just now";
  if (s < 120) return `${s.toFixed(s < 10 ? 1 : 0)} s ago`;
  if (s < 7200) return `${Math.round(s / 60)} min ago`;
  return `${Math.round(s / 3600)} h ago`;
}

function bytes(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; ++i; }
  return `${n.toFixed(i && n < 10 ? 1 : 0)} ${units[i]}`;
}

function duration(ms) {
  const s = Math.floor(ms / 1000);
  if (s < 120) return `${s} s`;
  if (s < 7200) return `${Math.floor(s / 60)} min`;
  if (s < 172800) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} days`;
}

function clock(ms) { return new Date(ms).toLocaleTimeString(); }

// ---- the control interface ----

class ApiError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

async function api(method, path, body) {
  const headers = { "X-KV1-Auth": token };
  const opts = { method, headers, cache: "no-store", credentials: "omit", redirect: "error" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  const abort = new AbortController();
  const t = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  opts.signal = abort.signal;
  let res, text;
  try {
    res = await fetch(path, opts);
    text = await res.text();
  } catch (e) {
    throw new ApiError(0, "the service does not answer (stopped, or restarting)");
  } finally {
    clearTimeout(t);
  }
  let data = null;
  let parsed = true;
  try { data = text ? JSON.parse(text) : null; } catch (e) { parsed = false; }
  if (!res.ok) {
    const why = data && typeof data.error === "string" ? data.error : res.statusText;
    throw new ApiError(res.status, why);
  }
  if (!parsed) throw new ApiError(res.status, `the answer to ${path} is not JSON`);
  return data;
}

function explain(error) {
  if (error.status === 401)
    return "The node refused this tab's token (wrong, or the node has a new one). " +
      "Open a fresh link from kelvorin-cli ui.";
  if (error.status === 403) return `The node refused this page: ${error.message}.`;
  if (error.status === 0) return error.message.charAt(0).toUpperCase() + error.message.slice(1) + ".";
  return `The node answered ${error.status}: ${error.message}.`;
}

// ---- refreshing ----

function noteTrends(peers, now) {
  const seen = new Set();
  for (const p of peers) {
    seen.add(p.address);
    let t = trends.get(p.address);
    if (!t) {
      t = { latency: new Charts.Series(TREND_SAMPLES), rateIn: new Charts.Series(TREND_SAMPLES),
            rateOut: new Charts.Series(TREND_SAMPLES), last: null };
      trends.set(p.address, t);
    }
    if (p.latency) t.latency.push(now, p.latency);
    if (t.last && now > t.last.at) {
      const s = (now - t.last.at) / 1000;
      t.rateIn.push(now, Math.max(0, (p.bytesIn - t.last.bytesIn) / s));
      t.rateOut.push(now, Math.max(0, (p.bytesOut - t.last.bytesOut) / s));
    }
    t.last = { at: now, bytesIn: p.bytesIn || 0, bytesOut: p.bytesOut || 0 };
  }
  for (const a of [...trends.keys()]) if (!seen.has(a)) trends.delete(a);
}

async function refreshController(now) {
  if (!state.controller || now - state.controllerProbed > CONTROLLER_PROBE_MS) {
    state.controllerProbed = now;
    try {
      state.controller = await api("GET", "/controller");
    } catch (e) {
      if (e.status === 0 || e.status === 401) throw e;
      state.controller = null;  // this node controls no networks
    }
  }
  if (!state.controller || activeTab !== "controller") return;
  state.ctlNetworks = await api("GET", "/controller/network");
  if (state.ctlSelected) {
    if (!state.ctlNetworks.some((n) => n.nwid === state.ctlSelected)) {
      state.ctlSelected = null;
      state.ctlMembers = null;
    } else {
      state.ctlMembers = await api("GET", `/controller/network/${state.ctlSelected}/member`);
    }
  }
}

// One refresh at a time; a request for another meanwhile runs right after.
let refreshing = false;
let refreshAgain = false;
async function refresh() {
  if (refreshing) { refreshAgain = true; return; }
  refreshing = true;
  clearTimeout(timer);
  let next = document.hidden ? HIDDEN_REFRESH_MS : REFRESH_MS;
  try {
    const [status, peers, networks] = await Promise.all(
      [api("GET", "/status"), api("GET", "/peer"), api("GET", "/network")]);
    if (!status || !Array.isArray(peers) || !Array.isArray(networks))
      throw new ApiError(200, "the node's answers are not what this page knows");
    const now = Date.now();
    await refreshController(now);
    state.status = status;
    state.peers = peers;
    state.networks = networks;
    noteTrends(peers, now);
    state.lastOk = now;
    state.error = null;
  } catch (e) {
    state.error = e;
    if (e.status === 401) next = REFUSED_REFRESH_MS;
  }
  try {
    render();
  } finally {
    refreshing = false;
    if (refreshAgain) { refreshAgain = false; setTimeout(refresh, 0); } else timer = setTimeout(refresh, next);
  }
}

// An action the user asked for; its failure is said, its success shown by
// the refresh that follows at once.
async function act(what, method, path, body) {
  try {
    await api(method, path, body);
    say(null);
  } catch (e) {
    say(`${what} failed: ${explain(e)}`);
  }
  refresh();
}

let actionMessage = null;
function say(message) { actionMessage = message; renderBanner(); }

// ---- rendering ----

function renderBanner() {
  const b = document.getElementById("banner");
  const lines = [];
  if (state.error) {
    lines.push(explain(state.error));
    lines.push(state.lastOk ? `What is shown is what the node said at ${clock(state.lastOk)}; it may be out of date.`
                            : "Nothing has been read from the node yet.");
  }
  if (actionMessage) lines.push(actionMessage);
  b.replaceChildren(...lines.map((l) => el("p", {}, l)));
  b.hidden = lines.length === 0;
  b.className = state.error ? "error" : "notice";
  document.querySelector("main").classList.toggle("stale", !!state.error);
}

function field(label, ...value) { return el("div", { class: "field" }, el("span", { class: "label" }, label), el("span", { class: "value" }, ...value)); }

function pathView(path, now) {
  const kind = path.active ? "active" : "inactive";
  return el("li", { class: `path direct ${kind}${path.preferred ? " preferred" : ""}` },
    el("span", { class: "chip" }, "direct"),
    el("code", {}, path.address),
    el("span", { class: "muted" }, ` sent ${ago(path.lastSend, now)}, received ${ago(path.lastReceive, now)}`),
    path.preferred ? el("span", { class: "chip good" }, "preferred") : null,
    path.active ? null : el("span", { class: "chip" }, "inactive"));
}

function peerView(p, now, compact) {
  const t = trends.get(p.address);
  const active = (p.paths || []).filter((x) => x.active);
  const route = active.length ? null : el("li", { class: "path relayed" }, el("span", { class: "chip warn" }, "relayed"),
    el("span", { class: "muted" }, " no direct path; packets go through a root or relay"));
  const latency = p.latency ? `${p.latency} ms` : "not measured";
  return el("article", { class: "peer card", "data-peer": p.address, "data-role": p.role },
    el("h3", {}, el("code", {}, p.address), el("span", { class: `chip role ${p.role.toLowerCase()}` }, p.role),
       el("span", { class: "muted" }, p.versionMajor >= 0 ? ` v${p.version}` : "")),
    el("div", { class: "metrics" },
      el("div", { class: "metric" }, el("span", { class: "label" }, "latency"),
         el("span", { class: "latency value" }, latency),
         t ? Charts.sparkline(t.latency, TREND_SPAN_MS, now, { minMax: 10, cls: "lat" }) : null),
      compact ? null : el("div", { class: "metric" }, el("span", { class: "label" }, "in / out"),
         el("span", { class: "value" }, `${bytes(p.bytesIn || 0)} / ${bytes(p.bytesOut || 0)}`),
         t ? Charts.sparkline(t.rateIn, TREND_SPAN_MS, now, { minMax: 1024, cls: "in" }) : null,
         t ? Charts.sparkline(t.rateOut, TREND_SPAN_MS, now, { minMax: 1024, cls: "out" }) : null)),
    el("ul", { class: "paths" }, (p.paths || []).map((x) => pathView(x, now)), route));
}

function renderNode() {
  const s = state.status;
  const sec = document.getElementById("tab-node");
  if (!s) { sec.replaceChildren(el("p", { class: "muted" }, "Waiting for the node…")); return; }
  const now = Date.now();
  const roots = state.peers.filter((p) => p.role === "ROOT");
  sec.replaceChildren(
    el("div", { class: "card" },
      field("address", el("code", { id: "node-address" }, s.address)),
      field("state", el("span", { id: "node-online", class: `chip ${s.online ? "good" : "bad"}` }, s.online ? "ONLINE" : "OFFLINE")),
      field("version", s.version),
      field("running for", s.uptime ? duration(s.uptime) : "not known"),
      field("World", `${s.worldId} (of ${new Date(s.worldTimestamp).toISOString().slice(0, 10)})`),
      field("fallback tunnel", s.tcpFallbackActive ? "in use: UDP to the Internet seems blocked" : "not in use"),
      field("peers", String(state.peers.length)),
      field("networks", String(state.networks.length))),
    el("h2", {}, "Roots"),
    roots.length ? el("div", { class: "cards" }, roots.map((p) => peerView(p, now, true)))
                 : el("p", { class: "muted" }, "No root known yet."));
}

function renderPeers() {
  const now = Date.now();
  const sec = document.getElementById("tab-peers");
  sec.replaceChildren(state.peers.length
    ? el("div", { class: "cards" }, state.peers.map((p) => peerView(p, now, false)))
    : el("p", { class: "muted" }, "No peers known yet."));
}

const STATUS_REASONS = {
  REQUESTING_CONFIGURATION: "waiting for the network's controller to answer",
  OK: "configured by its controller",
  ACCESS_DENIED: "the controller has not authorised this node: ask its operator to authorise this node's address",
  NOT_FOUND: "the controller does not know this network: check the id",
  PORT_ERROR: "the local port could not be set up",
  CLIENT_TOO_OLD: "the controller asks for a newer version of this software",
};

// A port named by a path is the user-space stack's socket; any other name
// is a device of the kernel's.
function portView(n) {
  const name = n.portDeviceName;
  if (!name) return el("span", { class: "muted" }, `none (MTU ${n.mtu})`);
  const kind = name.startsWith("/") ? "user-space stack at " : "device ";
  return el("span", {}, kind, el("code", {}, name), ` (MTU ${n.mtu})`);
}

let joinForm = null;
function renderNetworks() {
  const sec = document.getElementById("tab-networks");
  if (!joinForm) {
    const input = el("input", { id: "join-nwid", placeholder: "16 hex digits", maxLength: 16, spellcheck: false });
    joinForm = el("form", { class: "inline", onsubmit: (ev) => {
      ev.preventDefault();
      const id = input.value.trim().toLowerCase();
      if (!/^[0-9a-f]{16}$/.test(id)) { say("A network id is 16 hexadecimal digits."); return; }
      input.value = "";
      act("Joining " + id, "POST", `/network/${id}`, {});
    } }, el("label", { for: "join-nwid" }, "Join network "), input, el("button", { type: "submit" }, "Join"));
  }
  const cards = state.networks.map((n) => {
    const reason = STATUS_REASONS[n.status] || "";
    const cls = n.status === "OK" ? "good" : n.status === "REQUESTING_CONFIGURATION" ? "warn" : "bad";
    return el("article", { class: "network card", "data-nwid": n.nwid },
      el("h3", {}, el("code", {}, n.nwid), " ", el("span", { class: "name" }, n.name || "(no name yet)")),
      field("status", el("span", { class: `chip status ${cls}` }, n.status),
            el("span", { class: "muted" }, " " + reason + (n.status === "PORT_ERROR" ? ` (error ${n.portError})` : ""))),
      field("addresses", n.assignedAddresses.length
        ? el("span", { class: "addresses" }, n.assignedAddresses.map((a) => el("code", {}, a)))
        : el("span", { class: "muted addresses" }, "none")),
      field("type", n.type),
      field("port", portView(n)),
      field("frames in / out", `${n.framesIn || 0} / ${n.framesOut || 0} (${bytes(n.bytesIn || 0)} / ${bytes(n.bytesOut || 0)})`),
      field("multicast groups", String(n.multicastSubscriptions.length)),
      el("button", { class: "danger", onclick: () => {
        if (confirm(`Leave network ${n.nwid}?`)) act("Leaving " + n.nwid, "DELETE", `/network/${n.nwid}`);
      } }, "Leave"));
  });
  sec.replaceChildren(joinForm, cards.length ? el("div", { class: "cards" }, cards)
                                             : el("p", { class: "muted" }, "This node has joined no network."));
}

// ---- controller pages ----

function poolsOf(text) { return text.split(/[\s,]+/).filter((x) => x); }

let createForm = null;
function renderControllerList() {
  const box = document.getElementById("ctl-networks");
  if (!createForm) {
    const name = el("input", { id: "create-name", placeholder: "name", maxLength: 255 });
    const pools = el("input", { id: "create-pools", placeholder: "address pools, e.g. 10.147.0.0/24" });
    const priv = el("input", { id: "create-private", type: "checkbox", checked: true });
    createForm = el("form", { class: "card", id: "create-form", onsubmit: (ev) => {
      ev.preventDefault();
      act("Creating the network", "POST", "/controller/network",
          { name: name.value, private: priv.checked, ipPools: poolsOf(pools.value) });
      name.value = "";
    } }, el("h3", {}, "Create a network"), name, pools,
      el("label", {}, priv, " private (members need authorisation)"), el("button", { type: "submit" }, "Create"));
  }
  const rows = state.ctlNetworks.map((n) => el("tr", { "data-nwid": n.nwid, class: n.nwid === state.ctlSelected ? "selected" : "" },
    el("td", {}, el("code", {}, n.nwid)), el("td", { class: "name" }, n.name),
    el("td", {}, n.private ? "private" : "public"),
    el("td", {}, `${n.authorizedMemberCount} / ${n.memberCount}`),
    el("td", {}, el("button", { onclick: () => { state.ctlSelected = n.nwid; state.ctlMembers = null; refresh(); } }, "Open"))));
  box.replaceChildren(
    el("h2", {}, "Networks of this controller ", el("code", {}, state.controller ? state.controller.address : "")),
    el("div", { class: "scroll" }, el("table", {}, el("thead", {}, el("tr", {},
      el("th", {}, "id"), el("th", {}, "name"), el("th", {}, "type"), el("th", {}, "authorised / members"), el("th", {}))),
      el("tbody", {}, rows))),
    createForm);
}

let detailFor = null;
let memberFilter = null;
let settingsForm = null;
function renderControllerDetail() {
  const box = document.getElementById("ctl-detail");
  const n = state.ctlNetworks.find((x) => x.nwid === state.ctlSelected);
  if (!n) { box.replaceChildren(); detailFor = null; return; }
  if (detailFor !== n.nwid) {
    detailFor = n.nwid;
    const name = el("input", { id: "set-name", value: n.name, maxLength: 255 });
    const pools = el("input", { id: "set-pools", value: n.ipPools.join(", ") });
    const priv = el("input", { id: "set-private", type: "checkbox", checked: n.private });
    settingsForm = el("form", { class: "card", onsubmit: (ev) => {
      ev.preventDefault();
      act("Changing the network", "POST", `/controller/network/${n.nwid}`,
          { name: name.value, private: priv.checked, ipPools: poolsOf(pools.value) });
    } }, el("h3", {}, "Settings"), el("label", {}, "name ", name), el("label", {}, "address pools ", pools),
      el("label", {}, priv, " private"), el("button", { type: "submit" }, "Save"));
    memberFilter = el("input", { id: "member-filter", placeholder: "filter members by address or IP",
                                 oninput: () => renderControllerDetail() });
  }
  const members = state.ctlMembers || [];
  const q = memberFilter.value.trim().toLowerCase();
  const matching = q ? members.filter((m) => m.address.includes(q) || m.ipAssignments.some((a) => a.includes(q))) : members;
  const shown = matching.slice(0, MEMBER_ROWS_SHOWN);
  const path = (m) => `/controller/network/${n.nwid}/member/${m.address}`;
  const rows = shown.map((m) => el("tr", { "data-member": m.address, class: m.authorized ? "authorized" : "unauthorized" },
    el("td", {}, el("code", {}, m.address)),
    el("td", {}, el("span", { class: `chip ${m.authorized ? "good" : "warn"}` }, m.authorized ? "authorised" : "not authorised")),
    el("td", { class: "ips" }, m.ipAssignments.join(", ") || "–"),
    el("td", { class: "muted" }, m.lastSeen ? ago(m.lastSeen, Date.now()) : "never"),
    el("td", { class: "actions" },
      m.authorized
        ? el("button", { class: "revoke", onclick: () => act("Revoking " + m.address, "POST", path(m), { authorized: false }) }, "Revoke")
        : el("button", { class: "authorize", onclick: () => act("Authorising " + m.address, "POST", path(m), { authorized: true }) }, "Authorise"),
      el("button", { onclick: () => {
        const ip = prompt(`Addresses for ${m.address} (address/bits, comma separated):`, m.ipAssignments.join(", "));
        if (ip !== null) act("Assigning addresses", "POST", path(m), { ipAssignments: poolsOf(ip) });
      } }, "Assign"),
      el("button", { class: "danger", onclick: () => {
        if (confirm(`Remove ${m.address} from ${n.nwid}?`)) act("Removing " + m.address, "DELETE", path(m));
      } }, "Remove"))));
  const more = matching.length - shown.length;
  box.replaceChildren(...[
    el("h2", {}, "Network ", el("code", {}, n.nwid), " ", el("span", { class: "name" }, n.name)),
    settingsForm,
    el("h3", {}, `Members (${members.length})`), memberFilter,
    state.ctlMembers === null ? el("p", { class: "muted" }, "Loading members…") :
    el("div", { class: "scroll" }, el("table", { id: "members" }, el("thead", {}, el("tr", {},
      el("th", {}, "address"), el("th", {}, "state"), el("th", {}, "addresses"), el("th", {}, "last seen"), el("th", {}))),
      el("tbody", {}, rows))),
    more > 0 ? el("p", { class: "muted" }, `${more} more not shown: narrow the filter.`) : null].filter((x) => x));
}

// Redraws a part only when what it shows has changed, so a button under
// the pointer is not replaced while it is being clicked.
const drawn = new Map();
function redraw(part, data, draw) {
  const key = JSON.stringify(data);
  if (drawn.get(part) === key) return;
  drawn.set(part, key);
  draw();
}

function render() {
  renderBanner();
  const s = state.status;
  const badge = document.getElementById("node-badge");
  // The badge never shows an old state as the current one.
  badge.textContent = s ? `${s.address} · ${state.error ? "not answering" : s.online ? "ONLINE" : "OFFLINE"}` : "";
  badge.className = "badge " + (!s || state.error ? "" : s.online ? "good" : "bad");
  document.querySelector('#tabs [data-tab="controller"]').hidden = !state.controller;
  renderNode();
  renderPeers();
  redraw("networks", state.networks, renderNetworks);
  if (state.controller) {
    redraw("ctl-list", [state.ctlNetworks, state.ctlSelected, state.controller], renderControllerList);
    redraw("ctl-detail", [state.ctlNetworks, state.ctlSelected, state.ctlMembers, Math.floor(Date.now() / 60000)],
           renderControllerDetail);
  }
}

function showTab(name) {
  activeTab = name;
  for (const b of document.querySelectorAll("#tabs button")) b.classList.toggle("active", b.dataset.tab === name);
  for (const t of document.querySelectorAll(".tab")) t.hidden = t.id !== "tab-" + name;
}

// ---- start ----

// The token arrives in the fragment, which no server sees; it is kept for
// this tab only and taken out of the address bar.
function takeToken() {
  const m = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem(TOKEN_KEY, decodeURIComponent(m[1]));
    history.replaceState(null, "", location.pathname + location.search);
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

function start() {
  document.getElementById("tabs").hidden = false;
  document.getElementById("login").hidden = true;
  for (const b of document.querySelectorAll("#tabs button"))
    b.addEventListener("click", () => { showTab(b.dataset.tab); refresh(); });
  showTab("node");
  document.addEventListener("visibilitychange", () => { if (!document.hidden) refresh(); });
  refresh();
}

document.getElementById("token-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const v = document.getElementById("token-input").value.trim();
  if (!v) return;
  sessionStorage.setItem(TOKEN_KEY, v);
  token = v;
  start();
});

token = takeToken();
if (token) start();
else document.getElementById("login").hidden = false;
