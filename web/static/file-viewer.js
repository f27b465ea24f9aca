// The file viewer dialog (fileViewer): a downloaded voucher XML or CDR as a
// readable card with its raw text re-indented, any other file (PDF) in a
// frame. Every path it shows came from a server answer and goes back only as
// the path query value. Answers that arrive after another file was opened,
// the dialog was closed or the company changed are dropped.
// Publishes QuorvaneFileViewer; QuorvaneApp.openFilePreview opens it.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$, text = Kit.text;

  // Each opening gets a number; an answer for an older one is dropped.
  var seq = 0;
  var current = null; // {token, path, kind, raw, rawLoading, ctx}


  function contextNow() {
    var c = App.getActiveCompany();
    return { epoch: App.getContextEpoch(), version: App.getContextVersion(), ruc: c ? c.ruc : '' };
  }
  function stillCurrent(token) {
    if (!current || current.token !== token || !$('fileViewer').open) return false;
    var now = contextNow();
    return now.epoch === current.ctx.epoch && now.version === current.ctx.version && now.ruc === current.ctx.ruc;
  }

  // ---- formatting ----

  var CURRENCY_NAMES = { PEN: 'Soles (PEN)', USD: 'Dólares estadounidenses (USD)', EUR: 'Euros (EUR)' };

  function moneyFormatter(code) {
    try {
      return new Intl.NumberFormat('es-PE', { style: 'currency', currency: code || 'PEN', minimumFractionDigits: 2, maximumFractionDigits: 2 });
    } catch (e) {
      return new Intl.NumberFormat('es-PE', { style: 'currency', currency: 'PEN', minimumFractionDigits: 2, maximumFractionDigits: 2 });
    }
  }
  // Amounts arrive as the XML wrote them; one that is no number stays as text.
  // Read as the server reads a file's amounts (a decimal comma too).
  function money(value, fmt) {
    var t = text(value).trim();
    if (!t) return '';
    var r = Kit.readRegisterAmount(t, 'importe');
    return 'value' in r ? fmt.format(r.value) : t;
  }
  function isZero(value) {
    return !text(value).trim() || Kit.readRegisterAmount(value, 'importe').value === 0;
  }
  function dmy(value) {
    var t = text(value).trim();
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(t);
    return m ? m[3] + '/' + m[2] + '/' + m[1] : t;
  }

  // One tag a line, two spaces a level; an element holding only text stays
  // on one line with it.
  function reindentXML(src) {
    var tokens = String(src || '').match(/<!\[CDATA\[[\s\S]*?\]\]>|<!--[\s\S]*?-->|<[^>]*>|[^<]+/g) || [];
    var lines = [];
    var level = 0;
    var pad = function (n) { return new Array(n + 1).join('  '); };
    for (var i = 0; i < tokens.length; i++) {
      var t = tokens[i];
      if (t.charAt(0) !== '<' || t.slice(0, 9) === '<![CDATA[') {
        var body = t.charAt(0) === '<' ? t : t.trim();
        if (!body) continue;
        var next = tokens[i + 1];
        var last = lines.length ? lines[lines.length - 1] : null;
        if (last && last.open && next && /^<\//.test(next)) {
          last.text += body + next.trim();
          last.open = false;
          level = Math.max(0, level - 1);
          i++;
          continue;
        }
        lines.push({ text: pad(level) + body });
        continue;
      }
      if (/^<\//.test(t)) {
        var prev = lines.length ? lines[lines.length - 1] : null;
        level = Math.max(0, level - 1);
        if (prev && prev.open) { prev.text += t; prev.open = false; continue; }
        lines.push({ text: pad(level) + t });
        continue;
      }
      var selfClosing = /\/>$/.test(t) || /^<[?!]/.test(t);
      lines.push({ text: pad(level) + t, open: !selfClosing });
      if (!selfClosing) level++;
    }
    return lines.map(function (l) { return l.text; }).join('\n');
  }

  // ---- cards ----

  function field(label, value) {
    if (!text(value).trim()) return null;
    return el('div', { class: 'fv-field' }, el('span', { class: 'fv-label', text: label }), el('span', { class: 'fv-value', text: text(value) }));
  }
  function section(title) {
    var box = el('section', { class: 'fv-section' }, el('h4', { class: 'fv-section-title', text: title }));
    for (var i = 1; i < arguments.length; i++) if (arguments[i]) box.appendChild(arguments[i]);
    return box;
  }
  // A CDR writes a party as "6-20684178416": the document type, then the number.
  function plainRuc(ruc) {
    var t = text(ruc).trim();
    var m = /^\d-(\d{8,11})$/.exec(t);
    return m ? m[1] : t;
  }
  function party(label, p) {
    p = p || {};
    return el('div', { class: 'fv-party' },
      el('span', { class: 'fv-label', text: label }),
      el('strong', { class: 'fv-party-name', text: text(p.name) || '—' }),
      text(p.ruc) ? el('div', { class: 'fv-sub', text: 'RUC / Doc.: ' + plainRuc(p.ruc) }) : null,
      text(p.address) ? el('div', { class: 'fv-sub', text: text(p.address) }) : null);
  }
  function table(head, rows, numericFrom) {
    var thead = el('tr');
    head.forEach(function (h, i) { thead.appendChild(el('th', { class: i >= numericFrom ? 'num' : null, text: h })); });
    var tbody = el('tbody');
    rows.forEach(function (r) {
      var tr = el('tr');
      r.forEach(function (c, i) {
        tr.appendChild(typeof c === 'object' && c !== null ? el('td', {}, c) : el('td', { class: i >= numericFrom ? 'num' : null, text: text(c) }));
      });
      tbody.appendChild(tr);
    });
    return el('div', { class: 'table-wrap fv-table-wrap' }, el('table', { class: 'data-table fv-table' }, el('thead', {}, thead), tbody));
  }
  function list(items) {
    var ul = el('ul', { class: 'fv-list' });
    items.forEach(function (n) { ul.appendChild(el('li', { text: text(n) })); });
    return ul;
  }

  function invoiceCard(p) {
    var fmt = moneyFormatter(text(p.currency).trim() || 'PEN');
    var cur = text(p.currency).trim();
    var isNote = p.family === 'note';
    var code = text(p.document_type_code);
    var head = el('div', { class: 'fv-head' },
      party('EMISOR', p.supplier),
      el('div', { class: 'fv-docbox' },
        el('div', { class: 'fv-doctype', text: text(p.document_type || 'Comprobante electrónico').toUpperCase() }),
        el('div', { class: 'fv-docnum', text: text(p.number) }),
        el('div', { class: 'fv-sub', text: 'Código SUNAT: ' + (code || '—') })));
    var facts = el('div', { class: 'fv-facts' },
      field('Fecha de emisión', dmy(p.issue_date) + (p.issue_time ? ' ' + text(p.issue_time) : '')),
      field('Fecha de vencimiento', dmy(p.due_date)),
      field('Moneda', CURRENCY_NAMES[cur] || cur || CURRENCY_NAMES.PEN),
      isNote ? field('Efecto', code === '07' ? 'Disminuye el documento relacionado' : 'Aumenta el documento relacionado')
        : field('Tipo de operación', p.operation_type));
    var card = el('div', { class: 'fv-doc' }, head, facts, section('CLIENTE / ADQUIRIENTE', party('', p.customer)));

    if (p.reference || p.reason) {
      card.appendChild(section('DOCUMENTO RELACIONADO', el('div', { class: 'fv-facts' },
        field('Documento', p.reference),
        field('Tipo', p.reference_type),
        field('Fecha', dmy(p.reference_date)),
        field('Motivo', [text(p.reason_code), text(p.reason)].filter(Boolean).join(' · ')))));
    }
    var fin = p.financial;
    if (fin && fin.reconciles) {
      card.appendChild(el('div', { class: 'notice notice-success fv-reconcile',
        text: 'La liquidación concilia: base ' + money(fin.registry_base, fmt) + ' + IGV ' + money(fin.tax, fmt) + ' = ' + money(fin.registry_total, fmt) + '.' }));
    }
    var pay = p.payment;
    if (pay) {
      var parts = [el('div', { class: 'fv-facts' },
        field('Condición', pay.mode),
        field('Saldo pendiente', money(pay.outstanding_amount, fmt)),
        field('Detracción', [text(pay.detraction_code) ? 'Código ' + pay.detraction_code : '', text(pay.detraction_percent) ? pay.detraction_percent + '%' : '',
          money(pay.detraction_amount, fmt)].filter(Boolean).join(' · ')),
        field('Cuenta de detracciones', pay.detraction_account))];
      if (pay.installments && pay.installments.length) {
        parts.push(table(['Cuota', 'Vencimiento', 'Importe'], pay.installments.map(function (q) { return [q.number, dmy(q.due_date), money(q.amount, fmt)]; }), 2));
      }
      card.appendChild(section.apply(null, ['CONDICIÓN DE PAGO'].concat(parts)));
    }
    if (p.warnings && p.warnings.length) {
      card.appendChild(el('div', { class: 'fv-warnings' }, el('strong', { text: 'ADVERTENCIAS DEL XML' }), list(p.warnings)));
    }

    var financial = p.family === 'financial';
    var lines = p.lines || [];
    if (!lines.length) {
      card.appendChild(section('DETALLE', el('p', { class: 'muted', text: 'El XML no contiene líneas de detalle.' })));
    } else {
      var rows = lines.map(function (l) {
        var desc = el('div', {}, el('div', { text: text(l.description) }));
        if (l.code) desc.appendChild(el('div', { class: 'fv-sub', text: 'Código: ' + l.code }));
        (l.properties || []).forEach(function (pr) {
          desc.appendChild(el('div', { class: 'fv-sub', text: (text(pr.name) || text(pr.code)) + ': ' + text(pr.value) }));
        });
        var qty = financial ? money(l.adjustment_amount, fmt) : [text(l.quantity), text(l.unit_code)].filter(Boolean).join(' ');
        var second = financial ? money(l.alternative_price, fmt) : money(l.unit_price, fmt);
        return [text(l.number), desc, qty, second, money(l.tax_amount, fmt), money(l.amount, fmt)];
      });
      var head2 = financial ? ['N°', 'Descripción', 'Ajuste', 'Precio alternativo', 'IGV', 'Importe']
        : ['N°', 'Descripción', 'Cantidad', 'P. Unitario', 'IGV', 'Importe'];
      card.appendChild(section('DETALLE', table(head2, rows, 2)));
    }
    card.appendChild(section('OBSERVACIONES', p.notes && p.notes.length ? list(p.notes) : el('p', { class: 'muted', text: 'Sin observaciones.' })));

    var totals = el('div', { class: 'fv-totals' });
    var row = function (label, value, strong) {
      if (!text(value).trim()) return;
      totals.appendChild(el('div', { class: 'fv-total-row' + (strong ? ' fv-total-main' : '') }, el('span', { text: label }), el('span', { text: money(value, fmt) })));
    };
    if (financial && fin) {
      row('Liquidación bruta', fin.gross_settlement);
      row('Base de registro', fin.registry_base);
      row('IGV', fin.tax);
      row('Total de registro', fin.registry_total);
      row('Liquidación neta', fin.net_settlement, true);
    } else {
      var t = p.totals || {};
      row('Valor de venta', t.line_extension);
      (p.taxes || []).forEach(function (tx) {
        if (isZero(tx.tax_amount) && isZero(tx.taxable_amount)) return;
        var label = text(tx.name) || text(tx.code);
        if (!isZero(tx.taxable_amount)) label += ' (base ' + money(tx.taxable_amount, fmt) + ')';
        row(label, tx.tax_amount || '0');
      });
      row('Precio de venta', t.tax_inclusive);
      if (!isZero(t.allowance)) row('Descuentos', t.allowance);
      if (!isZero(t.charge)) row('Otros cargos', t.charge);
      if (!isZero(t.prepaid)) row('Anticipos', t.prepaid);
      if (!isZero(t.rounding)) row('Redondeo', t.rounding);
      row('Importe total', t.payable || '0', true);
    }
    card.appendChild(totals);
    return card;
  }

  function withholdingCard(p) {
    var fmt = moneyFormatter(text(p.currency).trim() || 'PEN');
    var retention = text(p.document_type_code) === '20';
    var kindName = retention ? 'Retención' : 'Percepción';
    var docs = p.related_documents || [];
    var card = el('div', { class: 'fv-doc' },
      el('div', { class: 'fv-head' },
        party(retention ? 'AGENTE DE RETENCIÓN' : 'AGENTE DE PERCEPCIÓN', p.supplier),
        el('div', { class: 'fv-docbox' },
          el('div', { class: 'fv-doctype', text: 'COMPROBANTE DE ' + kindName.toUpperCase() }),
          el('div', { class: 'fv-docnum', text: text(p.number) }),
          el('div', { class: 'fv-sub', text: 'Código SUNAT: ' + text(p.document_type_code) }))),
      el('div', { class: 'fv-facts' },
        field('Fecha de emisión', dmy(p.issue_date)),
        field('Moneda', CURRENCY_NAMES[text(p.currency)] || text(p.currency)),
        field('Documentos relacionados', String(docs.length))),
      section(retention ? 'PROVEEDOR' : 'CLIENTE', party('', p.customer)));
    card.appendChild(section('DOCUMENTOS RELACIONADOS', docs.length
      ? table(['Documento', 'Tipo', 'Emisión', 'Importe', 'Pago', 'Tasa', retention ? 'Retenido' : 'Percibido', 'Neto'],
        docs.map(function (d) {
          return [text(d.number), text(d.document_type), dmy(d.issue_date), money(d.invoice_amount, fmt),
            [text(d.payment_id), money(d.paid_amount, fmt)].filter(Boolean).join(' · '),
            text(d.rate) ? text(d.rate) + '%' : '', money(d.adjustment_amount, fmt), money(d.net_amount, fmt)];
        }), 3)
      : el('p', { class: 'muted', text: 'El XML no contiene documentos relacionados.' })));
    var t = p.totals || {};
    var totals = el('div', { class: 'fv-totals' });
    if (text(t.tax).trim()) totals.appendChild(el('div', { class: 'fv-total-row' }, el('span', { text: 'Total ' + kindName.toLowerCase() }), el('span', { text: money(t.tax, fmt) })));
    totals.appendChild(el('div', { class: 'fv-total-row fv-total-main' }, el('span', { text: retention ? 'Total pagado' : 'Total cobrado' }), el('span', { text: money(t.payable || '0', fmt) })));
    card.appendChild(totals);
    if (p.notes && p.notes.length) card.appendChild(section('OBSERVACIONES', list(p.notes)));
    return card;
  }

  function cdrCard(p) {
    var status = text(p.response_status) || 'SIN ESTADO';
    var tone = /RECHAZ/.test(status) ? 'bad' : /OBSERV/.test(status) ? 'warn' : /ACEPTADO|PROCESADO/.test(status) ? 'ok' : '';
    return el('div', { class: 'fv-doc' },
      el('div', { class: 'fv-head' },
        el('div', {}, el('div', { class: 'fv-doctype', text: 'CONSTANCIA DE RECEPCIÓN' }),
          el('div', { class: 'fv-sub', text: 'Documento relacionado: ' + (text(p.reference) || '—') + (p.document_type_code ? ' · Tipo ' + p.document_type_code : '') })),
        el('div', { class: 'fv-status fv-status-' + (tone || 'none'), text: status })),
      el('div', { class: 'fv-facts' },
        field('Código de respuesta', p.response_code),
        field('Mensaje', p.response_message),
        field('Fecha de recepción', dmy(p.issue_date)),
        field('Hora de recepción', p.issue_time),
        field('ID de la constancia', p.number)),
      el('div', { class: 'fv-parties' }, party('EMISOR DE LA CONSTANCIA', cdrParty(p.supplier)), party('RECEPTOR', cdrParty(p.customer))),
      section('OBSERVACIONES', p.notes && p.notes.length ? list(p.notes) : el('p', { class: 'muted', text: 'Sin observaciones.' })));
  }

  // A CDR names its parties by number only. SUNAT signs most of them; the
  // others are named from the companies of this workspace or, once it is
  // read, from the voucher filed beside the CDR (cdrNames).
  var SUNAT_RUC = '20131312955';
  function cdrParty(p) {
    p = p || {};
    var ruc = plainRuc(p.ruc);
    var name = text(p.name).trim();
    if (!name && ruc === SUNAT_RUC) name = 'SUNAT';
    if (!name) {
      var own = (App.getCompanies() || []).filter(function (c) { return text(c.ruc) === ruc; })[0];
      if (own) name = text(own.razon_social);
    }
    return { ruc: p.ruc, name: name || (ruc ? 'Sin nombre en la constancia' : ''), address: p.address };
  }
  // The voucher a CDR answers is filed with the same name without "R-".
  function voucherBeside(path) {
    var m = /^(.*[\/\\])?R-([^\/\\]+)\.(xml|zip)$/i.exec(path);
    return m ? (m[1] || '') + m[2] + '.xml' : '';
  }
  function cdrNames(token, path, preview) {
    var beside = voucherBeside(path);
    if (!beside) return;
    App.apiJSON('/api/files/xml-preview?path=' + encodeURIComponent(beside), { noCache: true }).then(function (r) {
      if (!stillCurrent(token) || !r.ok || !r.data.preview) return;
      var names = {};
      [r.data.preview.supplier, r.data.preview.customer].forEach(function (v) {
        if (v && text(v.name).trim()) names[plainRuc(v.ruc)] = text(v.name).trim();
      });
      var labels = $('fileViewerHtml').querySelectorAll('.fv-parties .fv-party-name');
      [preview.supplier, preview.customer].forEach(function (v, i) {
        var name = v && names[plainRuc(v.ruc)];
        if (name && labels[i] && !text(v.name).trim()) labels[i].textContent = name;
      });
    });
  }

  // "PDF · Factura F001-00019772 · RUC 20505310072" from the file's name.
  var VOUCHER_TYPES = { '01': 'Factura', '03': 'Boleta de venta', '07': 'Nota de crédito', '08': 'Nota de débito',
    '09': 'Guía de remisión', '20': 'Comprobante de retención', '40': 'Comprobante de percepción' };
  function fileTitle(kind, path) {
    var name = text(path).split(/[\/\\]/).pop();
    var m = /^(?:R-)?(\d{11})-(\d{2})-([A-Z0-9]{1,4})-(\d+)/i.exec(name);
    if (!m) return kind + ' · ' + name;
    return kind + ' · ' + (VOUCHER_TYPES[m[2]] || 'Comprobante ' + m[2]) + ' ' + m[3].toUpperCase() + '-' + m[4] + ' · RUC ' + m[1];
  }

  function renderPreview(p) {
    if (p.kind === 'cdr') return cdrCard(p);
    if (p.kind === 'withholding') return withholdingCard(p);
    return invoiceCard(p);
  }

  // ---- the dialog ----

  function setTab(which) {
    var raw = which === 'raw';
    $('fileViewerTabDoc').classList.toggle('active', !raw);
    $('fileViewerTabRaw').classList.toggle('active', raw);
    $('fileViewerTabDoc').setAttribute('aria-selected', raw ? 'false' : 'true');
    $('fileViewerTabRaw').setAttribute('aria-selected', raw ? 'true' : 'false');
    $('fileViewerHtml').hidden = raw;
    $('fileViewerText').hidden = !raw;
    if (raw) loadRaw();
  }

  function setLoading(on) { $('fileViewerLoading').hidden = !on; }
  function setTitle(t) { $('fileViewerTitle').textContent = t; }

  function reset() {
    seq++;
    current = null;
    setTitle('Visor de Archivo');
    setLoading(false);
    $('fileViewerTabs').hidden = true;
    $('fileViewerHtml').textContent = '';
    $('fileViewerHtml').hidden = true;
    $('fileViewerText').textContent = '';
    $('fileViewerText').hidden = true;
    var frame = $('fileViewerFrame');
    frame.hidden = true;
    if (frame.getAttribute('src') !== 'about:blank') frame.setAttribute('src', 'about:blank');
    $('fileViewer').classList.remove('fv-frame-mode');
  }

  function showError(title, message) {
    var box = $('fileViewerHtml');
    box.textContent = '';
    box.appendChild(el('div', { class: 'fv-error' }, el('strong', { text: title }), el('div', { text: message })));
  }

  function viewURL(path) { return '/api/files/view?path=' + encodeURIComponent(path); }

  function begin(kind) {
    var dlg = $('fileViewer');
    reset();
    var token = ++seq;
    current = { token: token, kind: kind, raw: null, rawLoading: false, ctx: contextNow() };
    App.openDialog(dlg);
    return token;
  }

  function showTabs(firstLabel) {
    $('fileViewerTabs').hidden = false;
    $('fileViewerTabDoc').textContent = firstLabel;
    setTab('doc');
  }

  // Opens a file the server named: XML and CDR as a card plus the raw text,
  // anything else in the frame.
  function open(path, kind) {
    path = text(path);
    kind = text(kind).toUpperCase() || 'PDF';
    if (!path.trim()) return;
    var token = begin(kind);
    current.path = path;
    if (kind !== 'XML' && kind !== 'CDR') {
      setTitle(fileTitle(kind, path));
      $('fileViewer').classList.add('fv-frame-mode');
      var frame = $('fileViewerFrame');
      frame.hidden = false;
      frame.setAttribute('src', viewURL(path));
      return;
    }
    var cdr = kind === 'CDR';
    setTitle(cdr ? 'Visor CDR' : 'Comprobante electrónico');
    showTabs(cdr ? 'Constancia' : 'Comprobante');
    setLoading(true);
    App.apiJSON('/api/files/xml-preview?path=' + encodeURIComponent(path), { noCache: true }).then(function (r) {
      if (!stillCurrent(token)) return;
      setLoading(false);
      if (!r.ok || !r.data.preview) {
        showError('No se pudo representar el comprobante', r.data.error || (r.networkError ? 'No hay conexión con el servidor' : 'Error HTTP ' + r.status));
        return;
      }
      var p = r.data.preview;
      if (cdr) setTitle('Visor CDR · ' + (text(p.reference) || text(p.number)));
      else setTitle((text(p.document_type) || 'Comprobante electrónico') + ' · ' + text(p.number));
      var box = $('fileViewerHtml');
      box.textContent = '';
      box.appendChild(renderPreview(p));
      if (cdr) cdrNames(token, path, p);
      if (typeof r.data.raw_xml === 'string') {
        current.raw = r.data.raw_xml;
        $('fileViewerText').textContent = reindentXML(current.raw);
      }
    });
  }

  // The raw tab asked for before the preview brought the text: the file as
  // the server serves it.
  function loadRaw() {
    var cur = current;
    if (!cur || cur.raw !== null || cur.rawLoading || !cur.path) return;
    cur.rawLoading = true;
    var token = cur.token;
    $('fileViewerText').textContent = 'Cargando XML original…';
    App.apiFetch(viewURL(cur.path), { noCache: true }).then(function (res) {
      return res.text().then(function (body) { return { ok: res.ok, body: body }; });
    }).then(function (r) {
      if (!stillCurrent(token)) return;
      cur.rawLoading = false;
      if (cur.raw !== null) return; // the preview answered meanwhile
      if (!r.ok) {
        var msg = '';
        try { msg = JSON.parse(r.body).error || ''; } catch (e) { msg = ''; }
        $('fileViewerText').textContent = 'No se pudo leer el XML original' + (msg ? ': ' + msg : '');
        return;
      }
      cur.raw = r.body;
      $('fileViewerText').textContent = reindentXML(r.body);
    }, function () {
      if (!stillCurrent(token)) return;
      cur.rawLoading = false;
      $('fileViewerText').textContent = 'No se pudo leer el XML original';
    });
  }

  // Shows XML the page already holds (a document fetched from SUNAT and not
  // filed): a card built by the caller and the raw text.
  function openXMLText(title, xml, card) {
    begin('XML');
    setTitle(title);
    showTabs('Comprobante');
    current.raw = text(xml);
    $('fileViewerText').textContent = reindentXML(current.raw);
    var box = $('fileViewerHtml');
    box.textContent = '';
    if (card) box.appendChild(card);
  }

  // Saves what a URL answers without leaving the page: the answer goes to a
  // hidden frame; an attachment becomes a download, an error answer (JSON)
  // is read back and shown.
  function saveURL(url, errorTitle, fallback) {
    var frame = el('iframe', { class: 'fv-save-frame', hidden: true, title: 'Descarga' });
    var settled = false;
    frame.addEventListener('load', function () {
      if (settled) return;
      var body = '';
      try { body = frame.contentDocument && frame.contentDocument.body ? frame.contentDocument.body.textContent : ''; } catch (e) { body = ''; }
      if (!body && frame.contentWindow && frame.contentWindow.location.href === 'about:blank') return;
      settled = true;
      var msg = '';
      try { msg = JSON.parse(body).error || ''; } catch (e) { msg = ''; }
      App.notifyError(errorTitle, msg || fallback);
      setTimeout(function () { frame.remove(); }, 0);
    });
    document.body.appendChild(frame);
    frame.setAttribute('src', url);
    // A download never loads the frame; it is dropped after a while.
    setTimeout(function () { settled = true; frame.remove(); }, 120000);
  }

  function start() {
    var dlg = $('fileViewer');
    $('fileViewerTabDoc').addEventListener('click', function () { setTab('doc'); });
    $('fileViewerTabRaw').addEventListener('click', function () { setTab('raw'); });
    $('btnFileViewerClose').addEventListener('click', function () { dlg.close(); });
    dlg.addEventListener('click', function (e) { if (e.target === dlg && App.outsideBox(e, dlg)) dlg.close(); });
    dlg.addEventListener('close', reset);
    // A new company or signed-out workspace: nothing of the old one stays open.
    window.addEventListener('quorvane:company-opened', function () { if (dlg.open) dlg.close(); });
    window.addEventListener('quorvane:workspace-reset', function () { if (dlg.open) dlg.close(); });
  }

  window.QuorvaneFileViewer = { open: open, openXMLText: openXMLText, saveURL: saveURL, reindentXML: reindentXML };

  Kit.onReady(start);
})();
