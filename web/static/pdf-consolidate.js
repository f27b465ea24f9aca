// Screen "Consolidación de Archivos PDF": turns the rows of the loaded RCE
// and RVIE proposals into the voucher list of the consolidated register
// book and downloads the book the server renders.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$, text = Kit.text;

  var NO_ROWS = 'Cargue primero la propuesta RCE o RVIE del período activo';
  // The book each proposal's vouchers belong to, so sales and purchases
  // print as separate books whatever the title says.
  var BOOKS = [{ book: 'RCE', libro: 'COMPRAS' }, { book: 'RVIE', libro: 'VENTAS' }];
  // The book's amount columns and the proposal amounts that make each one
  // up, per register. Discounts are signed in the proposal, so they add.
  var BREAKDOWN = {
    RCE: {
      base_gravada: ['bi_gravada', 'bi_grav_y_no_grav', 'bi_no_gravada', 'bi_gravada_10'],
      igv: ['igv', 'grav_y_no_grav_igv', 'no_grav_igv', 'igv_10'],
      no_gravada: ['adq_no_gravada'],
      isc: ['isc'],
      icbper: ['icbper'],
      otros: ['otros_conceptos', 'otros_tributos'],
    },
    RVIE: {
      base_gravada: ['bi_gravada', 'descuento_base', 'bi_gravada_10', 'bi_ivap'],
      igv: ['igv', 'descuento_igv', 'igv_10'],
      no_gravada: ['bi_no_gravada', 'adq_no_gravada', 'valor_adquisiciones'],
      isc: ['isc'],
      icbper: ['icbper'],
      otros: ['otros_conceptos', 'otros_tributos'],
    },
  };

  var documents = [];
  var unreadRows = [];  // rows left out because an amount did not read

  // A proposal amount, read as the server reads it; one that does not read
  // is noted in unread (the row is then left out and named).
  function amount(v, key, unread) {
    var r = Kit.readRegisterAmount(v, key);
    if ('value' in r) return r.value;
    unread.push(r.error);
    return 0;
  }

  function documentOf(row, book, libro, unread) {
    var parts = text(row.comp_pago).split('-').map(function (p) { return p.trim(); });
    var n = parts.length;
    var doc = {
      tipo_cpe: text(row.tipo) || (n >= 3 ? parts[0] : '01'),
      serie: text(row.serie) || (n >= 2 ? parts[n - 2] : 'F001'),
      numero: text(row.numero) || (n >= 2 ? parts[n - 1] : '1'),
      fecha_emision: text(row.fecha),
      num_doc: text(row.ruc),
      razon_social: text(row.razon_social),
      moneda: text(row.moneda) || 'PEN',
      importe_total: amount(row.importe_total, 'importe_total', unread),
      libro: libro,
    };
    var rate = amount(row.tipo_cambio, 'tipo_cambio', unread);
    if (rate > 0) doc.tipo_cambio = rate;
    // The row's own breakdown, when it carries one; a row with only its
    // total is split by the server.
    var cols = BREAKDOWN[book], carried = false, sums = {};
    Object.keys(cols).forEach(function (col) {
      sums[col] = cols[col].reduce(function (s, key) { return s + amount(row[key], key, unread); }, 0);
      if (sums[col] !== 0) carried = true;
    });
    if (carried) Object.keys(sums).forEach(function (col) { doc[col] = Math.round(sums[col] * 100) / 100; });
    return doc;
  }

  function typeName(tipo) {
    if (tipo === '07') return 'Nota de Crédito';
    if (tipo === '03') return 'Boleta de Venta';
    return 'Factura Electrónica';
  }

  // Soles as they are; another currency with the rate it is converted at.
  function amountText(d) {
    var cur = String(d.moneda || 'PEN').toUpperCase();
    if (cur === 'PEN') return 'S/ ' + Kit.plainAmount(d.importe_total);
    return cur + ' ' + Kit.plainAmount(d.importe_total) + (d.tipo_cambio ? ' × T.C. ' + Number(d.tipo_cambio).toFixed(3) : ' (sin T.C.)');
  }

  function renderList() {
    var list = $('pdfConsolidateList');
    list.textContent = '';
    documents.forEach(function (d, i) {
      list.appendChild(el('li', {},
        el('span', { class: 'pdf-doc-pos', text: String(i + 1) }),
        el('span', { class: 'pdf-doc-file', text: d.serie + '-' + d.numero + '.pdf' }),
        el('span', { class: 'pdf-doc-type', text: typeName(d.tipo_cpe) }),
        el('span', { class: 'pdf-doc-name', text: d.razon_social, title: d.razon_social }),
        el('span', { class: 'pdf-doc-amount', text: amountText(d) })));
    });
  }

  function loadPeriodDocuments() {
    var docs = [], refused = [], total = 0;
    BOOKS.forEach(function (b) {
      (App.getProposalItems(b.book) || []).forEach(function (row) {
        var unread = [];
        var doc = documentOf(row || {}, b.book, b.libro, unread);
        total++;
        if (unread.length) refused.push(b.book + ' ' + doc.serie + '-' + doc.numero + ': ' + unread[0]);
        else docs.push(doc);
      });
    });
    documents = docs;
    unreadRows = refused;
    // Rows whose amounts do not read stay out, named, never as 0.
    Kit.showRefused($('pdfRefused'), refused.length ? { kept: docs.length, total: total, noun: 'comprobantes', refused: refused } : null);
    if (!docs.length) {
      var list = $('pdfConsolidateList');
      list.textContent = '';
      list.appendChild(el('li', { class: 'pdf-doc-empty', text: NO_ROWS + '.' }));
      App.showToast(NO_ROWS, 'error');
      return;
    }
    renderList();
    App.showToast(docs.length + ' comprobantes del período preparados para consolidación', 'success');
  }

  var previousMonth = Kit.previousPeriod;
  function bookPeriod() {
    var p = $('pdfTomoPeriodo').value.trim();
    if (p) return p;
    var g = $('globalAccountingMonth');
    return (g && g.value.trim()) || previousMonth();
  }


  var running = false;
  function generateBook() {
    if (running) return Promise.resolve();
    running = true;
    var btn = $('btnEjecutarConsolidacionPdf');
    btn.disabled = true;
    var body = {
      libro: $('pdfTomoTitulo').value.toUpperCase().indexOf('VENTA') >= 0 ? 'VENTAS' : 'COMPRAS',
      periodo: bookPeriod(),
      agrupar_por_tipo: true,
      documentos: documents,
    };
    Kit.showRefused($('pdfRefused'), null);
    return App.apiJSON('/api/pdf/consolidate?format=json', { method: 'POST', body: body }).then(function (r) {
      if (r.networkError) { App.showToast('Error al generar el Libro PDF consolidado', 'error'); return; }
      if (r.httpOk && r.data.pdf_base64) {
        var name = r.data.nombre_archivo || 'CONSOLIDADO_CPE.pdf';
        var refused = unreadRows.concat(Array.isArray(r.data.errores) ? r.data.errores : []);
        var kept = Number(r.data.total_documentos) || 0;
        var total = (Number(r.data.documentos_recibidos) || documents.length) + unreadRows.length;
        Kit.showRefused($('pdfRefused'), { kept: kept, total: total, noun: 'comprobantes', refused: refused });
        try {
          Kit.downloadBase64(r.data.pdf_base64, 'application/pdf', name);
        } catch (e) {
          App.showToast('Error al generar el Libro PDF consolidado', 'error');
          return;
        }
        if (refused.length) App.showToast('Libro PDF consolidado INCOMPLETO: ' + name + ' contiene ' + kept + ' de ' + total + ' comprobantes', 'error');
        else App.showToast('Libro PDF consolidado descargado: ' + name, 'success');
        return;
      }
      App.showToast(r.data.error || 'Cargue primero los documentos del período o una propuesta RCE/RVIE', 'error');
    }).finally(function () {
      running = false;
      btn.disabled = false;
    });
  }

  // The screen's markup, built once while the scripts load, before any
  // script's start looks up its elements.
  function buildView() {
    Kit.fill($('viewPdfConsolidate'),
      el('div', { class: 'module-head' },
        el('h1', { class: 'module-title', text: 'Consolidación de Archivos PDF' }),
        el('p', { class: 'muted', text: 'Libro PDF consolidado de los comprobantes de las propuestas RCE y RVIE cargadas del período.' })),
      el('div', { class: 'grid-2 pdf-tomo-fields' },
        el('div', null,
          el('label', { class: 'field-label', for: 'pdfTomoTitulo', text: 'Título del Tomo' }),
          el('input', { type: 'text', id: 'pdfTomoTitulo', class: 'input', autocomplete: 'off', value: 'REGISTRO DE COMPRAS Y VENTAS' })),
        el('div', null,
          el('label', { class: 'field-label', for: 'pdfTomoPeriodo', text: 'Periodo Fiscal' }),
          el('input', { type: 'text', id: 'pdfTomoPeriodo', class: 'input', autocomplete: 'off', placeholder: 'AAAAMM' }))),
      el('div', { class: 'module-actions' },
        el('button', { type: 'button', id: 'btnCargarPdfsPeriodo', class: 'btn', text: 'Cargar todos los PDFs del periodo activo' }),
        el('button', { type: 'button', id: 'btnEjecutarConsolidacionPdf', class: 'btn btn-primary', text: 'Generar Libro PDF Consolidado' })),
      el('div', { id: 'pdfRefused', hidden: true }),
      el('ol', { id: 'pdfConsolidateList', class: 'pdf-doc-list', 'aria-label': 'Comprobantes preparados para consolidación' }));
  }

  function start() {
    $('btnCargarPdfsPeriodo').addEventListener('click', loadPeriodDocuments);
    $('btnEjecutarConsolidacionPdf').addEventListener('click', generateBook);
  }

  window.QuorvanePdfConsolidate = { loadPeriodDocuments: loadPeriodDocuments, generateBook: generateBook };

  buildView();
  Kit.onReady(start);
})();
