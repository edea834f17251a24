// Favorites and app gallery

function isLaunchable(appId) {
  const app = APP_DEFINITIONS[appId];
  return Boolean(app) && (!app.devOnly || state.developerMode);
}

function acceptedModes() {
  return ["home", ...APP_ORDER.filter(isLaunchable)];
}

// Keeps an array of distinct, known app ids, at most FAVORITES_MAX of them.
function cleanFavorites(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const entry of list) {
    if (entry === null || entry === undefined) continue;
    const id = String(entry).trim();
    if (!Object.prototype.hasOwnProperty.call(APP_DEFINITIONS, id) || out.includes(id)) continue;
    out.push(id);
    if (out.length === FAVORITES_MAX) break;
  }
  return out;
}

function loadFavorites() {
  let stored = null;
  try {
    stored = window.localStorage.getItem(FAVORITES_KEY);
  } catch (error) {
    reportRecoverableDashboardError("Favorite load unavailable", error);
  }
  if (stored === null) {
    state.favorites = DEFAULT_FAVORITES.slice();
  } else {
    let parsed = [];
    try {
      parsed = JSON.parse(stored);
    } catch (_) {
      parsed = [];
    }
    state.favorites = cleanFavorites([...DEFAULT_FAVORITES, ...(Array.isArray(parsed) ? parsed : [])]);
  }
  saveFavorites();
  return state.favorites;
}

function saveFavorites() {
  try {
    window.localStorage.setItem(FAVORITES_KEY, JSON.stringify(state.favorites));
  } catch (error) {
    reportRecoverableDashboardError("Favorite save unavailable", error);
  }
}

function addFavoriteApp(appId) {
  const app = APP_DEFINITIONS[appId];
  if (!app) return false;
  if (state.favorites.includes(appId)) return true;
  if (state.favorites.length >= FAVORITES_MAX) {
    showToast(`Favorites full. Remove one to add ${app.title}.`);
    return false;
  }
  state.favorites.push(appId);
  saveFavorites();
  syncDashboardNavigation();
  return true;
}

function removeFavoriteApp(appId) {
  state.favorites = state.favorites.filter((id) => id !== appId);
  saveFavorites();
  syncDashboardNavigation();
}

function toggleFavoriteApp(appId) {
  if (state.favorites.includes(appId)) removeFavoriteApp(appId);
  else addFavoriteApp(appId);
}

function favoritesLauncher() {
  const targetId = state.favorites.find(isLaunchable) || null;
  const target = targetId ? APP_DEFINITIONS[targetId] : null;
  return {
    id: FAVORITES_LAUNCHER_ID,
    title: "Favorites",
    shortTitle: "Favorites",
    label: "Pinned",
    category: "production",
    categoryLabel: "Pinned",
    description: target
      ? `Open ${target.title}, the first app in your favorites.`
      : "Star an app to make it the quick launcher.",
    meta: target ? target.shortTitle : "",
    targetAppId: targetId,
  };
}

function renderFavoritesBar() {
  const list = els.favoritesList;
  if (!list) return;
  list.replaceChildren();
  for (const id of state.favorites) {
    if (!isLaunchable(id)) continue;
    const app = APP_DEFINITIONS[id];
    const button = document.createElement("button");
    button.type = "button";
    button.className = "favorite-btn";
    button.dataset.appId = id;
    button.textContent = app.shortTitle;
    button.title = `Open ${app.title}`;
    const active = state.mode === id;
    button.classList.toggle("active", active);
    button.setAttribute("aria-pressed", active ? "true" : "false");
    button.addEventListener("click", () => openApp(id));
    list.appendChild(button);
  }
  if (els.favoritesHint) els.favoritesHint.textContent = list.childElementCount ? "Favorites" : "Star apps to pin them here";
  if (els.galleryHomeBtn) els.galleryHomeBtn.setAttribute("aria-pressed", state.mode === "home" ? "true" : "false");
  if (els.favoritesShell) els.favoritesShell.hidden = state.mode === "home";
}

function galleryCandidates() {
  return [favoritesLauncher(), ...APP_ORDER.map((id) => APP_DEFINITIONS[id])];
}

function galleryMatches(app) {
  const isLauncher = app.id === FAVORITES_LAUNCHER_ID;
  if (!isLauncher && !isLaunchable(app.id)) return false;
  const known = ["production", "input", "developer"];
  const category = known.includes(app.category) ? app.category : "production";
  if (state.galleryCategory !== "all" && state.galleryCategory !== category) return false;
  const query = state.gallerySearch.trim().toLowerCase();
  if (!query) return true;
  const haystack = [app.title, app.shortTitle, app.label, app.description, app.meta, app.categoryLabel]
    .join(" ")
    .toLowerCase();
  return haystack.includes(query);
}

function makeElement(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined && text !== null) el.textContent = String(text);
  return el;
}

function renderAppGallery() {
  const grid = els.appGallery;
  if (!grid) return;
  grid.replaceChildren();
  const shown = galleryCandidates().filter(galleryMatches);
  if (shown.length === 0) {
    const empty = makeElement("div", "app-card app-card-empty");
    empty.append(makeElement("strong", "", "No apps found"), makeElement("p", "", "Clear the search or choose another category."));
    grid.appendChild(empty);
    return;
  }
  for (const app of shown) grid.appendChild(appCard(app));
}

function appCard(app) {
  const isLauncher = app.id === FAVORITES_LAUNCHER_ID;
  const canOpen = isLauncher ? Boolean(app.targetAppId) : isLaunchable(app.id);
  const card = makeElement("article", "app-card");
  card.setAttribute("role", "button");
  card.tabIndex = 0;
  card.dataset.appId = app.id;
  card.setAttribute("aria-label", `${app.title}. ${app.description}`);
  card.classList.toggle("is-favorite-launcher", isLauncher);
  card.classList.toggle("is-active", !isLauncher && state.mode === app.id);
  card.classList.toggle("is-locked", !canOpen);

  const head = makeElement("div", "app-card-head");
  head.appendChild(makeElement("span", "app-card-label", app.label));
  if (app.devOnly) head.appendChild(makeElement("span", "badge setup-badge", "Setup"));
  if (!isLauncher) {
    const starred = state.favorites.includes(app.id);
    const star = makeElement("button", "star-btn", starred ? "★" : "☆");
    star.type = "button";
    star.title = starred ? `Remove ${app.title} from favorites` : `Add ${app.title} to favorites`;
    star.setAttribute("aria-label", star.title);
    star.setAttribute("aria-pressed", starred ? "true" : "false");
    star.addEventListener("click", (event) => {
      event.stopPropagation();
      toggleFavoriteApp(app.id);
    });
    star.addEventListener("keydown", (event) => event.stopPropagation());
    head.appendChild(star);
  }

  const body = makeElement("div", "app-card-body");
  body.append(makeElement("h3", "app-card-title", app.title), makeElement("p", "app-card-desc", app.description));
  if (app.meta) body.appendChild(makeElement("p", "app-card-meta", app.meta));

  const actionText = canOpen ? "Open" : isLauncher ? "Star an app" : "Unavailable";
  const action = makeElement("button", "btn primary app-card-open", actionText);
  action.type = "button";
  action.disabled = !canOpen;
  action.setAttribute("aria-label", canOpen ? `Open ${app.title}` : `${app.title} is not ready`);
  action.addEventListener("click", (event) => {
    event.stopPropagation();
    activateGalleryCard(app);
  });

  card.append(head, body, action);
  card.addEventListener("click", () => activateGalleryCard(app));
  card.addEventListener("keydown", (event) => {
    if (event.target !== card) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      activateGalleryCard(app);
    }
  });
  return card;
}

function activateGalleryCard(app) {
  if (app.id === FAVORITES_LAUNCHER_ID) {
    if (app.targetAppId) openApp(app.targetAppId);
    else showToast("Star an app first, then Favorites will open it.");
    return;
  }
  openApp(app.id);
}

function openApp(appId) {
  const app = APP_DEFINITIONS[appId];
  if (!app) return;
  if (!isLaunchable(appId)) {
    showToast(`${app.title} is not available.`);
    return;
  }
  switchMode(appId);
}

function setGalleryCategory(category) {
  const accepted = ["all", "production", "input", "developer"];
  state.galleryCategory = accepted.includes(category) ? category : "all";
  for (const chip of document.querySelectorAll("[data-gallery-category]"))
    chip.setAttribute("aria-pressed", chip.dataset.galleryCategory === state.galleryCategory ? "true" : "false");
  renderAppGallery();
}

function syncDashboardNavigation() {
  renderFavoritesBar();
  renderAppGallery();
}

// The card that stands in a panel whose app has not been built into this dashboard.
function renderPendingAppCards() {
  for (const holder of document.querySelectorAll("[data-pending-app]")) {
    const app = APP_DEFINITIONS[holder.dataset.pendingApp];
    if (!app) continue;
    holder.replaceChildren(
      makeElement("span", "card-label", app.label),
      makeElement("h2", "", app.title),
      makeElement("p", "help", `${app.title} is not available yet in this version of Ostrel Control.`),
    );
  }
}
