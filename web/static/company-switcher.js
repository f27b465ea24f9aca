// The company switcher: the popover under the sidebar's brand that lists
// the companies, favourites first, and opens the one picked. The account
// panel draws the same list through QuorvaneApp.renderCompanyList. The
// shell binds it with its company state and operations.
(function () {
  'use strict';
  var Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;

  var shell = null;  // { state, pinnedIds, initialColor, selectCompany }

  // Favourites first, then by business name.
  function companiesForSwitcher() {
    var pins = shell.pinnedIds();
    return shell.state.companies.slice().sort(function (a, b) {
      var pa = pins.indexOf(a.id) >= 0 ? 0 : 1, pb = pins.indexOf(b.id) >= 0 ? 0 : 1;
      if (pa !== pb) return pa - pb;
      return String(a.razon_social || '').localeCompare(String(b.razon_social || ''), 'es');
    });
  }
  function renderCompanyList(container, onPick) {
    container.textContent = '';
    var list = companiesForSwitcher();
    if (!list.length) {
      container.appendChild(el('div', { class: 'muted empty', text: 'No hay empresas registradas aún.' }));
      return;
    }
    var pins = shell.pinnedIds();
    list.forEach(function (c) {
      var open = shell.state.activeCompany && shell.state.activeCompany.id === c.id;
      container.appendChild(el('button', { type: 'button', class: 'switcher-item' + (open ? ' current' : ''), onclick: function () { onPick(c); } },
        el('span', { class: 'switcher-initials ini-' + shell.initialColor(c.razon_social), text: String(c.razon_social || c.ruc || '').slice(0, 2).toUpperCase() }),
        el('span', { class: 'switcher-text' }, el('span', { class: 'switcher-name', text: c.razon_social || '' }), el('span', { class: 'switcher-ruc', text: 'RUC ' + c.ruc })),
        pins.indexOf(c.id) >= 0 ? el('span', { class: 'switcher-star', text: '★', title: 'Favorita' }) : null,
        open ? el('span', { class: 'switcher-check', text: '✓' }) : null));
    });
  }
  function toggleSwitcher(force) {
    var pop = $('companySwitcher');
    var show = force === undefined ? pop.hidden : force;
    if (show) renderCompanyList($('companySwitcherList'), function (c) { pop.hidden = true; shell.selectCompany(c.id); });
    pop.hidden = !show;
  }

  function bind(state, ops) {
    shell = { state: state, pinnedIds: ops.pinnedIds, initialColor: ops.initialColor, selectCompany: ops.selectCompany };
    document.addEventListener('click', function (e) {
      var sw = $('companySwitcher');
      if (!sw.hidden && !sw.contains(e.target) && !$('btnBrand').contains(e.target)) sw.hidden = true;
    });
    $('btnBrand').addEventListener('click', function () { toggleSwitcher(); });
  }

  window.QuorvaneCompanySwitcher = { bind: bind, renderList: renderCompanyList, toggle: toggleSwitcher };
})();
