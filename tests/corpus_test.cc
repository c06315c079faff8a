// Runs readHead + ClassifyXML over the real-world fiscal XML files in the
// shared corpus and compares every verdict with the table below; then the
// document kind and access key of every file with a second table, and a
// scan of the whole corpus with and without a run report.
//
// The table was derived from the marker table alone, not from ClassifyXML:
// for each file, the first marker row whose text occurs within the file's
// first 2,048 bytes, checked by reading the heads. Where that verdict
// differs from the judgement column of SOURCES.tsv (what the file really
// is), a comment says why.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "pipeline/classify.h"
#include "pipeline/doc_kind.h"
#include "pipeline/run_report.h"
#include "pipeline/scanner.h"
#include "tests/scanner_fixture.h"

namespace vx {
namespace {

struct Expected {
  const char* path;  // relative to the corpus folder
  XMLCategory category;
  std::string_view label;
};

// clang-format off
const Expected kExpected[] = {
    {"nfe/nfe_v4.00.xsd.xml", CategoryDocument, "NFe"},
    // SOURCES.tsv says document; no marker in the head (root nfe:NFe)
    {"nfe/nfe_v4.00_PL_009q.xml", CategoryOther, "OUTROS"},
    {"nfe/nfe_v4.00_PL_010C_cnpjalfa.xml", CategoryDocument, "NFe"},
    {"nfe/procNFe_PL_010C_cnpjalfa.xml", CategoryDocument, "NFe"},
    {"nfe/procNFe_v4.00.xsd.xml", CategoryDocument, "NFe"},
    {"nfe/nfe.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_epec.xml", CategoryDocument, "NFe"},
    {"nfe/2017nfe_antiga_v310.xml", CategoryDocument, "NFe"},
    {"nfe/2017protocoled.xml", CategoryDocument, "NFe"},
    {"nfe/2017signed.xml", CategoryDocument, "NFe"},
    {"nfe/NFe.xml", CategoryDocument, "NFe"},
    {"nfe/nfce.xml", CategoryDocument, "NFe"},
    {"nfe/nfce_com_qrcode.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_4.0.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_layout4.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_layout4_com_prot.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_layout4_contingencia_sem_assinatura.xml", CategoryDocument, "NFe"},
    {"nfe/signNFe_modelo_65.xml", CategoryDocument, "NFe"},
    {"nfe/exemplo_xml_envia_lote_modelo_55.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_v310.xml", CategoryDocument, "NFe"},
    {"nfe/NFCeHom2.xml", CategoryDocument, "NFe"},
    {"nfe/NFCeProd1.xml", CategoryDocument, "NFe"},
    {"nfe/cancelada_55_new.xml", CategoryDocument, "NFe"},
    {"nfe/mod55-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/mod55-nfe_2.xml", CategoryDocument, "NFe"},
    {"nfe/mod55-nfe_5.xml", CategoryDocument, "NFe"},
    {"nfe/nfce111.xml", CategoryDocument, "NFe"},
    {"nfe/nfce112.xml", CategoryDocument, "NFe"},
    {"nfe/sped-da_nfe.xml", CategoryDocument, "NFe"},
    {"nfe/mod55-nfe-veiculo-v110.xml", CategoryDocument, "NFe"},
    {"nfe/nfe-ibscbstot.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_com_12_duplicatas.xml", CategoryDocument, "NFe"},
    {"nfe/11101284613439000180550010000004881093997017-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/35101158716523000119550010000000011003000000-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/35150300822602000124550010009923461099234656-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/exemploNFCe.xml", CategoryDocument, "NFe"},
    {"nfe/xml-problema-qrcode.xml", CategoryDocument, "NFe"},
    {"nfe/11101284613439000180550010000004881093997017-nfeCancNFe.xml", CategoryDocument, "NFe"},
    {"nfe/11101284613439000180550010000004881093997017-nfeRetEvento.xml", CategoryDocument, "NFe"},
    {"nfe/35150158716523000119550010000000071000000076-protNFe.xml", CategoryDocument, "NFe"},
    {"nfe/43141087235172000122550010008660511960855863.xml", CategoryDocument, "NFe"},
    {"nfe/xml-sujo.xml", CategoryDocument, "NFe"},
    {"nfe/35080599999090910270550010000000015180051273-NFe.xml", CategoryDocument, "NFe"},
    {"nfe/35090671780456000160550010000000010000000017-NFe.xml", CategoryDocument, "NFe"},
    {"nfe/nfe1.xml", CategoryDocument, "NFe"},
    {"nfe/digest_invalido.xml", CategoryDocument, "NFe"},
    {"nfe/26180875335849000115550010000016871192213331-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/35180834128745000152550010000476861118934859-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/42210775277525000178550030000266631762885493-procNFe.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_reforma_tributaria.xml", CategoryDocument, "NFe"},
    {"nfe/NFe35200159594315000157550010000000012062777161.xml", CategoryDocument, "NFe"},
    {"nfe/nfce_contingencia.xml", CategoryDocument, "NFe"},
    {"nfe/procNFe.xml", CategoryDocument, "NFe"},
    {"nfe/NFe35200181583054000129550010000000052062777166.xml", CategoryDocument, "NFe"},
    {"nfe/NFe35200681583054000129550010000000012760018057-nf-e.xml", CategoryDocument, "NFe"},
    {"nfe/NFe35210681583054000129550010000000021760023175.xml", CategoryDocument, "NFe"},
    {"nfe/nota.xml", CategoryDocument, "NFe"},
    {"nfe/notaprocessada.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_nfe1.xml", CategoryDocument, "NFe"},
    {"nfe/nota_assinada.xml", CategoryDocument, "NFe"},
    {"cte/cte_v4.00.xml", CategoryDocument, "CTe"},
    {"cte/cte_v4.00_RTC.xml", CategoryDocument, "CTe"},
    {"cte/cteOS_v4.00.xml", CategoryDocument, "CTe"},
    {"cte/cteSimp_v4.00_RTC.xml", CategoryDocument, "CTe"},
    {"cte/cte_v200.xml", CategoryDocument, "CTe"},
    {"cte/43160981450900000132570010000000111000000100-cte.xml", CategoryDocument, "CTe"},
    {"cte/cte.xml", CategoryDocument, "CTe"},
    {"cte/24210231626841000132570010000007811746401259.xml", CategoryDocument, "CTe"},
    {"cte/41200679549135000160570260000000141828508111-procCancCTe.xml", CategoryDocument, "CTe"},
    {"cte/cte_hom_com_prot.xml", CategoryDocument, "CTe"},
    {"cte/cte_hom_prot_canc.xml", CategoryDocument, "CTe"},
    {"cte/cte_hom_sem_prot.xml", CategoryDocument, "CTe"},
    {"cte/sped-da_cte_hom_com_prot.xml", CategoryDocument, "CTe"},
    {"cte/0008-cte.xml", CategoryDocument, "CTe"},
    {"cte/35121268252816000146570010000016161002008470-procCte.xml", CategoryDocument, "CTe"},
    {"cte/35170799999999999999670000000000261309301440-cte-of.xml", CategoryDocument, "CTe"},
    {"cte/35190602427026001207570040000522031000522035-cte-multimodal.xml", CategoryDocument, "CTe"},
    {"cte/43120178408960000182570010000000041000000047-cte.xml", CategoryDocument, "CTe"},
    {"cte/51160624686092000173570010000000031000000020-cte.XML", CategoryDocument, "CTe"},
    {"cfe/cfecanc-autorizado.xml", CategoryDocument, "CFeCanc"},
    // SOURCES.tsv says message; the head holds <CFeCanc (root CFeCanc)
    {"cfe/cfecanc.xml", CategoryDocument, "CFeCanc"},
    {"cfe/cfe-autorizado.xml", CategoryDocument, "CFe"},
    // SOURCES.tsv says message; the head holds <CFe (root CFe)
    {"cfe/cfe.xml", CategoryDocument, "CFe"},
    {"cfe/cfe-teste-assinado.xml", CategoryDocument, "CFe"},
    // SOURCES.tsv says message; the head holds <CFe (root CFe)
    {"cfe/cfe-teste.xml", CategoryDocument, "CFe"},
    {"cfe/cfe_cancelamento.xml", CategoryDocument, "CFeCanc"},
    {"cfe/cfe_venda.xml", CategoryDocument, "CFe"},
    // SOURCES.tsv says document; no marker in the head (root NFSe)
    {"nfse/ConsultarNFSeEnvio-ped-sitnfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root pedRegEvento)
    {"nfse-messages/CancelarNFSe-ped-cannfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root DPS)
    {"nfse-messages/dps-regime-normal.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root DPS)
    {"nfse-messages/dps-simples.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root EnviarLoteRpsEnvio)
    {"nfse-messages/001_50_nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root EnviarLoteRpsEnvio)
    {"nfse-messages/l10n-brazil_001_50_nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root PedidoEnvioLoteRPS)
    {"nfse-messages/paulistana.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; the head holds <NFe (root NFeLoteEnviarArquivo)
    {"nfse-messages/nfse.xml", CategoryDocument, "NFe"},
    // SOURCES.tsv says message; no marker in the head (root DPS)
    {"nfse-messages/nacional.xml", CategoryOther, "OUTROS"},
    {"nfse-messages/ConsultarNfseResposta_with.xml", CategoryProtocol, "Protocolo"},
    {"nfse-messages/ConsultarNfseResposta_empty.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root Rps)
    {"nfse-messages/rps_1_00.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root EnviarLoteRpsEnvio)
    {"nfse-messages/1710.xml", CategoryOther, "OUTROS"},
    {"nfse-messages/soap.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root p1:CancelarNfseEnvio)
    {"nfse-messages/CancelarNfseEnvio.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ConsultarNfseEnvio)
    {"nfse-messages/ConsultarNfseEnvio.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root EnviarLoteRpsEnvio)
    {"nfse-messages/EnviarLoteRpsEnvio.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ConsultarUrlVisualizacaoNfseResposta)
    {"nfse-messages/ConsultarUrlVisualizacaoNfseResposta.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; the head holds <CompNfse (root ConsultarNfseResposta)
    {"nfse-messages/ConsultaNfseResposta.xml", CategoryDocument, "NFSe"},
    // SOURCES.tsv says message; the head holds <CompNfse (root ConsultarLoteRpsResposta)
    {"nfse-messages/ConsultarLoteRpsResposta.xml", CategoryDocument, "NFSe"},
    // SOURCES.tsv says message; no marker in the head (root GerarNfseEnvio)
    {"nfse-messages/GerarNfseEnvio.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; the head holds <CompNfse (root GerarNfseResposta)
    {"nfse-messages/GerarNfseResposta.xml", CategoryDocument, "NFSe"},
    // SOURCES.tsv says message; no marker in the head (root CancelarNfseResposta)
    {"nfse-messages/CancelarNfseResposta.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ConsultarSituacaoLoteRpsResposta)
    {"nfse-messages/ConsultarSituacaoLoteRpsResposta.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:ReqEnvioLoteRPS)
    {"nfse-messages/EnvioAssinado01Belem.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:RetornoConsultaNFSeRPS)
    {"nfse-messages/retorno_consultanfse-20100611.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:RetornoCancelamentoNFSe)
    {"nfse-messages/retorno_cancelamento-20100302.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:RetornoConsultaNotas)
    {"nfse-messages/retorno_consultanotas-01-01-1900ate30-12-2010-20100401.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1_ReqConsultaNotas)
    {"nfse-messages/remessa_consultanotas-01-01-1900ate30-12-2010-20100401.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:RetornoEnvioLoteRPS)
    {"nfse-messages/RetornoEnvioNaoAssinado02.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root PedidoEnvioLoteRPS)
    {"nfse-messages/PedidoEnvioLoteRPS_v01.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; the head holds <NFe (root p:RetornoConsulta)
    {"nfse-messages/RetornoConsulta_v01.xml", CategoryDocument, "NFe"},
    // SOURCES.tsv says message; the head holds <NFe (root RetornoConsulta)
    {"nfse-messages/RetornoConsulta.xml", CategoryDocument, "NFe"},
    // SOURCES.tsv says message; no marker in the head (root RetornoEnvioLoteRPS)
    {"nfse-messages/RetornoEnvioLoteRPS.xml", CategoryOther, "OUTROS"},
    {"nfse-messages/response_consultaNFSe.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root PedidoEnvioRPS)
    {"nfse-messages/nfsesp-pedido-envio-rps1186.xml", CategoryOther, "OUTROS"},
    {"nfse-messages/Exemplo_Completo.XML", CategoryProtocol, "Protocolo"},
    {"events/110110-53181011028793000173550010000066701204276800-1-procEventoNfe.xml", CategoryDocument, "EventoNFe"},
    {"events/proccce.xml", CategoryDocument, "EventoNFe"},
    {"events/sped-da_proccce.xml", CategoryDocument, "EventoCTe"},
    {"events/10142785000190-cce.xml", CategoryDocument, "EventoNFe"},
    {"events/nfephp_proccce.xml", CategoryDocument, "EventoNFe"},
    // SOURCES.tsv says message; no marker in the head (root evento)
    {"events/35180803102452000172550010000476051695511860-01-cce.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root evento)
    {"events/nfelib_35180803102452000172550010000476051695511860-01-cce.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root eventoCTe)
    {"events/cce35150107565416000104570000000012301000012300-ped-eve.xml", CategoryOther, "OUTROS"},
    {"inutilizacao/retInutNFe.xml", CategoryDocument, "InutNFe"},
    {"inutilizacao/request_inut_cnpj.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/request_inut_cpf.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/res_inut.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/response_inut_cnpj.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/exemplo_xml_inutiliza.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/req_inutiliza.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/41080676472349000430550010000001041671821888-ped-inu.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/enviaEventoInutilizacao.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/nfe_inutilizacao.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/nfce_inutilizacao.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/mod55-nfe-veiculo.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retConsReciNFe_v4.00.xsd.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root nfe:retConsSitNFe)
    {"ws-messages/retConsSitNFe_v4.00.xsd.xml", CategoryOther, "OUTROS"},
    {"ws-messages/retEnviNFe_v4.00.xsd.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/2017reconsrec.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_request_consulta_chave.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_request_consulta_recibo.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_retorno_sucesso_envia_lote.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root nfeDadosMsg)
    {"ws-messages/exemplo_xml_cadastro_cnpj.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root nfeDistDFeInteresse)
    {"ws-messages/exemplo_xml_dist_dfe.xml", CategoryOther, "OUTROS"},
    {"ws-messages/exemplo_xml_request_cce_cnpj.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_xml_request_sefazManifesta.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_xml_sefazCancela.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_xml_status.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_cadastro.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_consulta_chave.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_consulta_recibo.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_csc.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_dfe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_download.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_envialote.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_evento_cancela.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_evento_epec.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retConsNFeDest.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retConsStatServ.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retEnviNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/fake_envLoteEventos.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/env_evtInfoEmpregador.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_event_cce.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root retCancNFe)
    {"ws-messages/retCancNFe.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root retConsCad)
    {"ws-messages/retConsCad.xml", CategoryOther, "OUTROS"},
    {"ws-messages/retConsReciNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retConsSitNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retEnvNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/11101284613439000180550010000004881093997017-protNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/11101284613439000180550010000004881093997017-retCancNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/11101284613439000180550010000004881093997017-retEvento.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retornoSefaz_success_statusservico.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root retConsNFeDest)
    {"ws-messages/exemplo_retConsNFeDest_138.xml.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; the head holds <NFe (root retDownloadNFe)
    {"ws-messages/exemplo_retDownloadNFe.xml", CategoryDocument, "NFe"},
    {"ws-messages/35090671780456000160550010000000010000000017-PROT.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/20090719T094923-ret_sta.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/350000005794407-REC.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root cabecMsg)
    {"ws-messages/conscad.xml", CategoryOther, "OUTROS"},
    {"ws-messages/autorizada.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/cancelado.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/uso_denegado.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/em_operacao.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/nfe_cancelamento.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/l10n-brazil_autorizada.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/rejeitada.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/lote_consulta.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/lote_consulta_recibo_ok.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/lote_recibo.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/enviaEventoCancelamento.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/enviaEventoCartaCorrecao.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/temp.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root consReciMDFe)
    {"ws-messages/310000007934162-ped-rec.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root consMDFeNaoEnc)
    {"ws-messages/01010101010-ped-cons-mdfe-naoenc.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root mdfeProc)
    {"other-dfe/24210131626841000132580010000004881636061008-mdfe.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root MDFe)
    {"other-dfe/41211022545265000108580260000004081908511405.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root MDFe)
    {"other-dfe/mdfe.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root BPe)
    {"other-dfe/bpe.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root MDFe)
    {"other-dfe/41190876676436000167580010000500001000437558-mdfe.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root eventoMDFe)
    {"other-dfe/cancelameto1101103511031029073900013955001000000001105112804101-ped-eve.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root eventoMDFe)
    {"other-dfe/encerramento1101123511031029073900013955001000000001105112804101-ped-eve.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root MDFe)
    {"other-dfe/MDFe35230905472475000102580200000602071611554500.xml", CategoryOther, "OUTROS"},
    {"other/phpcs.xml", CategoryOther, "OUTROS"},
    {"other/wsnfe_4.00_mod65.xml", CategoryOther, "OUTROS"},
    {"other/EPP1.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says other; the head holds <CTe (root WS)
    {"other/wscte_4.00_mod57.xml", CategoryDocument, "CTe"},
    {"other/ConsultaNfse.svc.xml", CategoryOther, "OUTROS"},
    {"other/org.eclipse.wst.common.project.facet.core.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:cabecalho)
    {"other/cabecalho.xml", CategoryOther, "OUTROS"},
    {"other/conf-rede.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says other; the head holds Envelope (root root)
    {"other/pesq2.xml", CategoryProtocol, "Protocolo"},
    {"other/forbidden.xml", CategoryOther, "OUTROS"},
    {"other/retornoSefazGetWsdl_SP_nfeStatusServicoNF2.xml", CategoryOther, "OUTROS"},
    {"other/20090807T095755-ret_sta.xml", CategoryOther, "OUTROS"},
    {"other/nfe_DBDesigner.xml", CategoryOther, "OUTROS"},
    {"other/pom.xml", CategoryOther, "OUTROS"},
    {"other/sitemap.xml", CategoryOther, "OUTROS"},
    {"other/.xsdata.xml", CategoryOther, "OUTROS"},
    {"other/l10n_br_fiscal_document_email.xml", CategoryOther, "OUTROS"},
    {"nfse/ABRASFv2_01-nfse.xml", CategoryDocument, "NFSe"},
    {"nfse/ABRASFv1_01-nfse.xml", CategoryDocument, "NFSe"},
    {"nfse/Abrasf_01-nfse.xml", CategoryDocument, "NFSe"},
    {"nfse/Ginfes_01-nfse.xml", CategoryDocument, "NFSe"},
    {"nfse/ISSNet_vAbrasf2_DF_01-nfse.xml", CategoryDocument, "NFSe"},
    // SOURCES.tsv says document; no marker in the head (root nfse)
    {"nfse/IPM_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root NFSe)
    {"nfse/PadraoNacional_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root compNfse)
    {"nfse/Equiplano_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root ConsultarNfeServPrestadoResposta)
    {"nfse/ISSBarueri_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root xmlNfpse)
    {"nfse/SoftPlan_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root item)
    {"nfse/WebFisco_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root DadosNota)
    {"nfse/SigISS_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root Nfse)
    {"nfse/Agili_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root EnviarLoteRpsEnvio)
    {"nfse-messages/Teste_99999_Exterior.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:RetornoConsultaLote)
    {"nfse-messages/retorno_consultalote27025-5 NOTAS GERADAS.xml", CategoryOther, "OUTROS"},
};
// clang-format on

// What each file is, read from its head: the kind as the report names it
// and the access key. Written from the root element and the Id and ch*
// fields of each head (SOURCES.tsv names the root), not from DetectDocKind.
struct ExpectedKind {
  const char* path;
  std::string_view label;
  std::string_view key;
};

// clang-format off
const ExpectedKind kKinds[] = {
    {"nfe/nfe_v4.00.xsd.xml", "NF-e", ""},
    // The marker table misses it (ClassifyXML: OUTROS); the kind does not
    {"nfe/nfe_v4.00_PL_009q.xml", "NF-e com prefixo", ""},
    {"nfe/nfe_v4.00_PL_010C_cnpjalfa.xml", "NF-e", ""},
    {"nfe/procNFe_PL_010C_cnpjalfa.xml", "NF-e", ""},
    {"nfe/procNFe_v4.00.xsd.xml", "NF-e", ""},
    {"nfe/nfe.xml", "NF-e", "35210458716523000119550010000000221922299869"},
    {"nfe/nfe_epec.xml", "NF-e", "35210452567322000119550010000000224922299865"},
    {"nfe/2017nfe_antiga_v310.xml", "NF-e", "35170358716523000119550010000000301000000300"},
    {"nfe/2017protocoled.xml", "NF-e", "35170358716523000119550010000000301000000300"},
    {"nfe/2017signed.xml", "NF-e", "35170358716523000119550010000000301000000300"},
    {"nfe/NFe.xml", "NF-e", "35151258716523000119550010000000011001800826"},
    {"nfe/nfce.xml", "NFC-e", "41200323285089000185650010000013051817822496"},
    {"nfe/nfce_com_qrcode.xml", "NFC-e", "29181033657677000156650010001654399001654399"},
    {"nfe/nfe_4.0.xml", "NF-e", "32191107670813000825550010059062251133037938"},
    {"nfe/nfe_layout4.xml", "NF-e", "43180906929383000163550010000000261000010301"},
    {"nfe/nfe_layout4_com_prot.xml", "NF-e", "43180906929383000163550010000000261000010301"},
    {"nfe/nfe_layout4_contingencia_sem_assinatura.xml", "NF-e", "43180906929383000163550010000000266000010302"},
    {"nfe/signNFe_modelo_65.xml", "NFC-e", "29181033657677000156650010001654399001654399"},
    // <mod>55 while the key's model digits say 65: <mod> wins
    {"nfe/exemplo_xml_envia_lote_modelo_55.xml", "NF-e", "43211105730928000145650010000002401717268120"},
    {"nfe/nfe_v310.xml", "NF-e", "35170358716523000119550010000000301000000300"},
    {"nfe/NFCeHom2.xml", "NFC-e", "41170410422724000187650010000005101000010235"},
    {"nfe/NFCeProd1.xml", "NFC-e", "41170410422724000187650010000000071000012588"},
    {"nfe/cancelada_55_new.xml", "NF-e", "35210258716523000119550000000573661346317847"},
    {"nfe/mod55-nfe.xml", "NF-e", "35150300822602000124550010009923461099234656"},
    {"nfe/mod55-nfe_2.xml", "NF-e", "35150300822602000124550010009923461099234656"},
    {"nfe/mod55-nfe_5.xml", "NF-e", "35220499999999000191550010000076381418267635"},
    {"nfe/nfce111.xml", "NFC-e", "41200323285089000185650010000013051817822496"},
    {"nfe/nfce112.xml", "NFC-e", "41200323285089000185650010000013051817822496"},
    {"nfe/sped-da_nfe.xml", "NF-e", "94567341576807000161550010000699161000436194"},
    {"nfe/mod55-nfe-veiculo-v110.xml", "NF-e", "21110204448893000193550010000214940809999999"},
    {"nfe/nfe-ibscbstot.xml", "NF-e", "35150300822602000124550010009923461099234656"},
    {"nfe/nfe_com_12_duplicatas.xml", "NF-e", "94567341576807000161550010000699161000436194"},
    {"nfe/11101284613439000180550010000004881093997017-nfe.xml", "NF-e", "11101284613439000180550010000004881093997017"},
    {"nfe/35101158716523000119550010000000011003000000-nfe.xml", "NF-e", "35101158716523000119550010000000011003000000"},
    {"nfe/35150300822602000124550010009923461099234656-nfe.xml", "NF-e", "35150300822602000124550010009923461099234656"},
    {"nfe/exemploNFCe.xml", "NFC-e", "13130604501136000136650020000973882010222458"},
    {"nfe/xml-problema-qrcode.xml", "NFC-e", "41160817713114000181650020000009441274392057"},
    {"nfe/11101284613439000180550010000004881093997017-nfeCancNFe.xml", "NF-e", "11101284613439000180550010000004881093997017"},
    {"nfe/11101284613439000180550010000004881093997017-nfeRetEvento.xml", "NF-e", "11101284613439000180550010000004881093997017"},
    {"nfe/35150158716523000119550010000000071000000076-protNFe.xml", "NF-e", "35150158716523000119550010000000071000000076"},
    {"nfe/43141087235172000122550010008660511960855863.xml", "NF-e", "43141084564563456345645610008660511960855863"},
    {"nfe/xml-sujo.xml", "NF-e", "35101158716523000119550010000000011003000000"},
    {"nfe/35080599999090910270550010000000015180051273-NFe.xml", "NF-e", "35080599999090910270550010000000015180051273"},
    {"nfe/35090671780456000160550010000000010000000017-NFe.xml", "NF-e", "35090671780456000160550010000000010000000017"},
    {"nfe/nfe1.xml", "NF-e", "35080599999090910270550010000000015180051273"},
    {"nfe/digest_invalido.xml", "NF-e", "11101284613439000180550010000004881093997017"},
    {"nfe/26180875335849000115550010000016871192213331-nfe.xml", "NF-e", "26180875335849000115550010000016871192213331"},
    {"nfe/35180834128745000152550010000476861118934859-nfe.xml", "NF-e", "35180834128745000152550010000476861118934859"},
    {"nfe/42210775277525000178550030000266631762885493-procNFe.xml", "NF-e", "42210775277525000178550030000266631762885493"},
    {"nfe/nfe_reforma_tributaria.xml", "NF-e", "15231207933914000154550010006643501427015088"},
    {"nfe/NFe35200159594315000157550010000000012062777161.xml", "NF-e", "35200159594315000157550010000000012062777161"},
    {"nfe/nfce_contingencia.xml", "NFC-e", "41240200000000000100650010000000101000000104"},
    {"nfe/procNFe.xml", "NF-e", "41170706117473000150550010000463202612756525"},
    {"nfe/NFe35200181583054000129550010000000052062777166.xml", "NF-e", "35200181583054000129550010000000052062777166"},
    {"nfe/NFe35200681583054000129550010000000012760018057-nf-e.xml", "NF-e", "35200681583054000129550010000000012760018057"},
    {"nfe/NFe35210681583054000129550010000000021760023175.xml", "NF-e", ""},
    {"nfe/nota.xml", "NF-e", "89172658591754401086218048846976493475937081"},
    {"nfe/notaprocessada.xml", "NF-e", "89172658591754401086218048846976493475937081"},
    {"nfe/nfe_nfe1.xml", "NF-e", "42140703918609000132550050006170871868768598"},
    {"nfe/nota_assinada.xml", "NF-e", "42130703918609000132550040000964941305378978"},
    {"cte/cte_v4.00.xml", "CT-e", ""},
    {"cte/cte_v4.00_RTC.xml", "CT-e", ""},
    {"cte/cteOS_v4.00.xml", "CT-e OS", ""},
    {"cte/cteSimp_v4.00_RTC.xml", "CT-e", ""},
    {"cte/cte_v200.xml", "CT-e", "51121006145774000197570010000000131004100705"},
    {"cte/43160981450900000132570010000000111000000100-cte.xml", "CT-e", "43160981450900000132570010000000111000000100"},
    {"cte/cte.xml", "CT-e", "51121006145774000197570010000000131004100705"},
    {"cte/24210231626841000132570010000007811746401259.xml", "CT-e", "24210231626841000132570010000007811746401259"},
    {"cte/41200679549135000160570260000000141828508111-procCancCTe.xml", "CT-e", "41200679549135000160570260000000141828508111"},
    {"cte/cte_hom_com_prot.xml", "CT-e", "41181028796029000140570260000000081486169211"},
    {"cte/cte_hom_prot_canc.xml", "CT-e", "41160379569018000169570010000010031820538334"},
    {"cte/cte_hom_sem_prot.xml", "CT-e", "41191022545265000108570260000000091993403666"},
    {"cte/sped-da_cte_hom_com_prot.xml", "CT-e OS", "41181010776992000105670260000000081307453250"},
    {"cte/0008-cte.xml", "CT-e", "51121006145774000197570010000000131004100705"},
    {"cte/35121268252816000146570010000016161002008470-procCte.xml", "CT-e", "35121268252816000146570010000016161002008470"},
    {"cte/35170799999999999999670000000000261309301440-cte-of.xml", "CT-e OS", "35170799999999999999670000000000261309301440"},
    {"cte/35190602427026001207570040000522031000522035-cte-multimodal.xml", "CT-e", "35190611111111111111570040000222221000222222"},
    {"cte/43120178408960000182570010000000041000000047-cte.xml", "CT-e", "43120178408960000182570010000000041000000047"},
    {"cte/51160624686092000173570010000000031000000020-cte.XML", "CT-e", "51160624686092000173570010000000031000000020"},
    {"cfe/cfecanc-autorizado.xml", "CF-e SAT cancelamento", "35150908723218000186599000040190000378585470"},
    {"cfe/cfecanc.xml", "CF-e SAT cancelamento", ""},
    {"cfe/cfe-autorizado.xml", "CF-e SAT", "35150708723218000186599000040190000215133408"},
    {"cfe/cfe.xml", "CF-e SAT", ""},
    {"cfe/cfe-teste-assinado.xml", "CF-e SAT", "35150908723218000186599000040190000007972068"},
    {"cfe/cfe-teste.xml", "CF-e SAT", ""},
    {"cfe/cfe_cancelamento.xml", "CF-e SAT cancelamento", "35150808723218000186599000040190000253347537"},
    {"cfe/cfe_venda.xml", "CF-e SAT", "35150808723218000186599000040190000241114257"},
    {"nfse/ConsultarNFSeEnvio-ped-sitnfse.xml", "NFS-e nacional", ""},
    {"nfse-messages/CancelarNFSe-ped-cannfse.xml", "mensagem pedRegEvento", ""},
    {"nfse-messages/dps-regime-normal.xml", "mensagem DPS", ""},
    {"nfse-messages/dps-simples.xml", "mensagem DPS", ""},
    {"nfse-messages/001_50_nfse.xml", "mensagem EnviarLoteRpsEnvio", ""},
    {"nfse-messages/l10n-brazil_001_50_nfse.xml", "mensagem EnviarLoteRpsEnvio", ""},
    {"nfse-messages/paulistana.xml", "mensagem PedidoEnvioLoteRPS", ""},
    // Sent (its head holds <NFe); the kind says it is an NFS-e message
    {"nfse-messages/nfse.xml", "mensagem NFeLoteEnviarArquivo", ""},
    {"nfse-messages/nacional.xml", "mensagem DPS", ""},
    {"nfse-messages/ConsultarNfseResposta_with.xml", "mensagem ConsultarNfseResponse", ""},
    {"nfse-messages/ConsultarNfseResposta_empty.xml", "mensagem ConsultarNfseResponse", ""},
    {"nfse-messages/rps_1_00.xml", "mensagem Rps", ""},
    {"nfse-messages/1710.xml", "mensagem EnviarLoteRpsEnvio", ""},
    {"nfse-messages/soap.xml", "mensagem cabecalho", ""},
    {"nfse-messages/CancelarNfseEnvio.xml", "mensagem CancelarNfseEnvio", ""},
    {"nfse-messages/ConsultarNfseEnvio.xml", "mensagem ConsultarNfseEnvio", ""},
    {"nfse-messages/EnviarLoteRpsEnvio.xml", "mensagem EnviarLoteRpsEnvio", ""},
    {"nfse-messages/ConsultarUrlVisualizacaoNfseResposta.xml", "mensagem ConsultarUrlVisualizacaoNfseResposta", ""},
    {"nfse-messages/ConsultaNfseResposta.xml", "mensagem ConsultarNfseResposta", ""},
    {"nfse-messages/ConsultarLoteRpsResposta.xml", "mensagem ConsultarLoteRpsResposta", ""},
    {"nfse-messages/GerarNfseEnvio.xml", "mensagem GerarNfseEnvio", ""},
    {"nfse-messages/GerarNfseResposta.xml", "mensagem GerarNfseResposta", ""},
    {"nfse-messages/CancelarNfseResposta.xml", "mensagem CancelarNfseResposta", ""},
    {"nfse-messages/ConsultarSituacaoLoteRpsResposta.xml", "mensagem ConsultarSituacaoLoteRpsResposta", ""},
    {"nfse-messages/EnvioAssinado01Belem.xml", "mensagem ReqEnvioLoteRPS", ""},
    {"nfse-messages/retorno_consultanfse-20100611.xml", "mensagem RetornoConsultaNFSeRPS", ""},
    {"nfse-messages/retorno_cancelamento-20100302.xml", "mensagem RetornoCancelamentoNFSe", ""},
    {"nfse-messages/retorno_consultanotas-01-01-1900ate30-12-2010-20100401.xml", "mensagem RetornoConsultaNotas", ""},
    // The root ns1_ReqConsultaNotas has no namespace prefix: "ns1_" is part of the name
    {"nfse-messages/remessa_consultanotas-01-01-1900ate30-12-2010-20100401.xml", "", ""},
    {"nfse-messages/RetornoEnvioNaoAssinado02.xml", "mensagem RetornoEnvioLoteRPS", ""},
    {"nfse-messages/PedidoEnvioLoteRPS_v01.xml", "mensagem PedidoEnvioLoteRPS", ""},
    {"nfse-messages/RetornoConsulta_v01.xml", "mensagem RetornoConsulta", ""},
    {"nfse-messages/RetornoConsulta.xml", "mensagem RetornoConsulta", ""},
    {"nfse-messages/RetornoEnvioLoteRPS.xml", "mensagem RetornoEnvioLoteRPS", ""},
    {"nfse-messages/response_consultaNFSe.xml", "mensagem ConsultaNFeResponse", ""},
    {"nfse-messages/nfsesp-pedido-envio-rps1186.xml", "mensagem PedidoEnvioRPS", ""},
    {"nfse-messages/Exemplo_Completo.XML", "mensagem recepcao.Execute", ""},
    {"events/110110-53181011028793000173550010000066701204276800-1-procEventoNfe.xml", "evento NF-e", "53181011028793000173550010000066701204276800"},
    {"events/proccce.xml", "evento NF-e", "35110510142785000190551110000000131998817900"},
    {"events/sped-da_proccce.xml", "evento CT-e", "35170110142785000190570010000000011544529520"},
    {"events/10142785000190-cce.xml", "evento NF-e", "35110510142785000190551110000000131998817900"},
    {"events/nfephp_proccce.xml", "evento NF-e", "35110510142785000190551110000000131998817900"},
    {"events/35180803102452000172550010000476051695511860-01-cce.xml", "mensagem evento", "35180803102452000172550010000476051695511860"},
    {"events/nfelib_35180803102452000172550010000476051695511860-01-cce.xml", "mensagem evento", "35180803102452000172550010000476051695511860"},
    {"events/cce35150107565416000104570000000012301000012300-ped-eve.xml", "mensagem eventoCTe", "35150107565416000104570000000012301000012300"},
    {"inutilizacao/retInutNFe.xml", "inutilizacao NF-e", ""},
    {"inutilizacao/request_inut_cnpj.xml", "mensagem inutNFe", ""},
    {"inutilizacao/request_inut_cpf.xml", "mensagem inutNFe", ""},
    {"inutilizacao/res_inut.xml", "mensagem retInutNFe", ""},
    {"inutilizacao/response_inut_cnpj.xml", "mensagem retInutNFe", ""},
    {"inutilizacao/exemplo_xml_inutiliza.xml", "mensagem inutNFe", ""},
    {"inutilizacao/req_inutiliza.xml", "mensagem inutNFe", ""},
    {"inutilizacao/41080676472349000430550010000001041671821888-ped-inu.xml", "mensagem inutNFe", ""},
    {"inutilizacao/enviaEventoInutilizacao.xml", "mensagem inutNFe", ""},
    {"inutilizacao/nfe_inutilizacao.xml", "mensagem retInutNFe", ""},
    {"inutilizacao/nfce_inutilizacao.xml", "mensagem retInutNFe", ""},
    {"ws-messages/mod55-nfe-veiculo.xml", "mensagem enviNFe", "21150605198872000120550010000821841836565171"},
    {"ws-messages/retConsReciNFe_v4.00.xsd.xml", "mensagem retConsReciNFe", ""},
    {"ws-messages/retConsSitNFe_v4.00.xsd.xml", "mensagem retConsSitNFe", ""},
    {"ws-messages/retEnviNFe_v4.00.xsd.xml", "mensagem retEnviNFe", ""},
    {"ws-messages/2017reconsrec.xml", "mensagem retConsReciNFe", "35170358716523000119550010000000301000000300"},
    {"ws-messages/exemplo_request_consulta_chave.xml", "mensagem consSitNFe", "43211105730928000145650010000002401717268120"},
    {"ws-messages/exemplo_request_consulta_recibo.xml", "mensagem consReciNFe", ""},
    {"ws-messages/exemplo_retorno_sucesso_envia_lote.xml", "mensagem retEnviNFe", "43211105730928000145650010000002401717268120"},
    {"ws-messages/exemplo_xml_cadastro_cnpj.xml", "mensagem ConsCad", ""},
    {"ws-messages/exemplo_xml_dist_dfe.xml", "mensagem distDFeInt", ""},
    {"ws-messages/exemplo_xml_request_cce_cnpj.xml", "mensagem envEvento", "35220605730928000145550010000048661583302923"},
    {"ws-messages/exemplo_xml_request_sefazManifesta.xml", "mensagem envEvento", "35240305730928000145650010000001421071400478"},
    {"ws-messages/exemplo_xml_sefazCancela.xml", "mensagem envEvento", "35150300822602000124550010009923461099234656"},
    {"ws-messages/exemplo_xml_status.xml", "mensagem consStatServ", ""},
    {"ws-messages/req_cadastro.xml", "mensagem ConsCad", ""},
    {"ws-messages/req_consulta_chave.xml", "mensagem consSitNFe", "35150300822602000124550010009923461099234656"},
    {"ws-messages/req_consulta_recibo.xml", "mensagem consReciNFe", ""},
    {"ws-messages/req_csc.xml", "mensagem admCscNFCe", ""},
    {"ws-messages/req_dfe.xml", "mensagem distDFeInt", ""},
    {"ws-messages/req_download.xml", "mensagem downloadNFe", "35150300822602000124550010009923461099234656"},
    {"ws-messages/req_envialote.xml", "mensagem enviNFe", "35150300822602000124550010009923466099234657"},
    {"ws-messages/req_evento_cancela.xml", "mensagem envEvento", "35150300822602000124650010009923461099234656"},
    {"ws-messages/req_evento_epec.xml", "mensagem envEvento", "35150300822602000124550010009923464099234650"},
    {"ws-messages/retConsNFeDest.xml", "mensagem retConsNFeDest", "35130611290482000188550010000065961003608500"},
    {"ws-messages/retConsStatServ.xml", "mensagem retConsStatServ", ""},
    {"ws-messages/retEnviNFe.xml", "mensagem retEnviNFe", "43211105730928000145650010000002401717268120"},
    {"ws-messages/fake_envLoteEventos.xml", "mensagem evento", ""},
    {"ws-messages/env_evtInfoEmpregador.xml", "mensagem evento", ""},
    {"ws-messages/req_event_cce.xml", "mensagem envEvento", "35150300822602000124550010009923461099234656"},
    {"ws-messages/retCancNFe.xml", "mensagem retCancNFe", "35080599999090910270550010000000015180051273"},
    {"ws-messages/retConsCad.xml", "mensagem retConsCad", ""},
    {"ws-messages/retConsReciNFe.xml", "mensagem retConsReciNFe", "35080599999090910270550010000000015180051273"},
    {"ws-messages/retConsSitNFe.xml", "mensagem retConsSitNFe", "35080599999090910270550010000000015180051273"},
    {"ws-messages/retEnvNFe.xml", "mensagem retEnviNFe", ""},
    {"ws-messages/11101284613439000180550010000004881093997017-protNFe.xml", "mensagem retConsReciNFe", "11101284613439000180550010000004881093997017"},
    {"ws-messages/11101284613439000180550010000004881093997017-retCancNFe.xml", "mensagem retConsSitNFe", "11101284613439000180550010000004881093997017"},
    {"ws-messages/11101284613439000180550010000004881093997017-retEvento.xml", "mensagem retEnvEvento", "11101284613439000180550010000004881093997017"},
    {"ws-messages/retornoSefaz_success_statusservico.xml", "mensagem retConsStatServ", ""},
    {"ws-messages/exemplo_retConsNFeDest_138.xml.xml", "mensagem retConsNFeDest", "43120479999975000104550000000884201000884208"},
    {"ws-messages/exemplo_retDownloadNFe.xml", "mensagem retDownloadNFe", "35111043651066000154550000000041481165813071"},
    {"ws-messages/35090671780456000160550010000000010000000017-PROT.xml", "mensagem retConsSitNFe", "35090671780456000160550010000000010000000017"},
    {"ws-messages/20090719T094923-ret_sta.xml", "mensagem retConsStatServ", ""},
    {"ws-messages/350000005794407-REC.xml", "mensagem retConsReciNFe", "35090671780456000160550010000000010000000017"},
    {"ws-messages/conscad.xml", "mensagem ConsCad", ""},
    {"ws-messages/autorizada.xml", "mensagem retConsReciNFe", "35200159594315000157550010000000022062777169"},
    {"ws-messages/cancelado.xml", "mensagem retConsSitNFe", "26200124494200000106550010000010111352744151"},
    {"ws-messages/uso_denegado.xml", "mensagem retConsSitNFe", "26200124494200000106550010000010111352744151"},
    {"ws-messages/em_operacao.xml", "mensagem retConsStatServ", ""},
    {"ws-messages/nfe_cancelamento.xml", "mensagem retEnvEvento", "35200159594315000157550010000000022062777169"},
    {"ws-messages/l10n-brazil_autorizada.xml", "mensagem retEnviNFe", "33230807984267003800650040000000321935136447"},
    {"ws-messages/rejeitada.xml", "mensagem retEnviNFe", ""},
    {"ws-messages/lote_consulta.xml", "mensagem consReciNFe", ""},
    {"ws-messages/lote_consulta_recibo_ok.xml", "mensagem retConsReciNFe", "42130803918609000132550040000965191860011260"},
    {"ws-messages/lote_recibo.xml", "mensagem retEnviNFe", ""},
    {"ws-messages/enviaEventoCancelamento.xml", "mensagem envEvento", "81568004734874930428983724940883089298523837"},
    {"ws-messages/enviaEventoCartaCorrecao.xml", "mensagem envEvento", "81568004734874930428983724940883089298523837"},
    {"ws-messages/temp.xml", "mensagem retConsReciNFe", "21160603526252000147558901231231231110234543"},
    {"ws-messages/310000007934162-ped-rec.xml", "mensagem consReciMDFe", ""},
    {"ws-messages/01010101010-ped-cons-mdfe-naoenc.xml", "mensagem consMDFeNaoEnc", ""},
    {"other-dfe/24210131626841000132580010000004881636061008-mdfe.xml", "MDF-e", "24210240783110000191580010000004731520374563"},
    {"other-dfe/41211022545265000108580260000004081908511405.xml", "MDF-e", "41211022545265000108580260000004081908511405"},
    {"other-dfe/mdfe.xml", "MDF-e", "41140581452880000139580010000000281611743166"},
    {"other-dfe/bpe.xml", "BP-e", "43180107364617000135630000000000081000000087"},
    {"other-dfe/41190876676436000167580010000500001000437558-mdfe.xml", "MDF-e", "41190876676436000167580010000500001000437558"},
    {"other-dfe/cancelameto1101103511031029073900013955001000000001105112804101-ped-eve.xml", "mensagem eventoMDFe", "35110310290739000139550010000000011051128041"},
    {"other-dfe/encerramento1101123511031029073900013955001000000001105112804101-ped-eve.xml", "mensagem eventoMDFe", "35110310290739000139550010000000011051128041"},
    {"other-dfe/MDFe35230905472475000102580200000602071611554500.xml", "MDF-e", "35230905472475000102580200000602071611554500"},
    {"other/phpcs.xml", "", ""},
    {"other/wsnfe_4.00_mod65.xml", "", ""},
    {"other/EPP1.xml", "", ""},
    {"other/wscte_4.00_mod57.xml", "", ""},
    {"other/ConsultaNfse.svc.xml", "", ""},
    {"other/org.eclipse.wst.common.project.facet.core.xml", "", ""},
    {"other/cabecalho.xml", "mensagem cabecalho", ""},
    {"other/conf-rede.xml", "", ""},
    // An Envelope below an unknown root
    {"other/pesq2.xml", "mensagem retConsNFeDest", "35140312356624000125550010000050161193679250"},
    {"other/forbidden.xml", "", ""},
    {"other/retornoSefazGetWsdl_SP_nfeStatusServicoNF2.xml", "", ""},
    {"other/20090807T095755-ret_sta.xml", "", ""},
    {"other/nfe_DBDesigner.xml", "", ""},
    {"other/pom.xml", "", ""},
    {"other/sitemap.xml", "", ""},
    {"other/.xsdata.xml", "", ""},
    {"other/l10n_br_fiscal_document_email.xml", "", ""},
    {"nfse/ABRASFv2_01-nfse.xml", "NFS-e ABRASF", ""},
    {"nfse/ABRASFv1_01-nfse.xml", "NFS-e ABRASF", ""},
    {"nfse/Abrasf_01-nfse.xml", "NFS-e ABRASF", ""},
    {"nfse/Ginfes_01-nfse.xml", "NFS-e ABRASF", ""},
    {"nfse/ISSNet_vAbrasf2_DF_01-nfse.xml", "NFS-e ABRASF", ""},
    {"nfse/IPM_01-nfse.xml", "NFS-e municipal", ""},
    {"nfse/PadraoNacional_01-nfse.xml", "NFS-e nacional", ""},
    {"nfse/Equiplano_01-nfse.xml", "NFS-e municipal", ""},
    {"nfse/ISSBarueri_01-nfse.xml", "NFS-e municipal", ""},
    {"nfse/SoftPlan_01-nfse.xml", "NFS-e municipal", ""},
    // An NFS-e of the WebFisco layout; its root <item> is too common a name to mean one
    {"nfse/WebFisco_01-nfse.xml", "", ""},
    {"nfse/SigISS_01-nfse.xml", "NFS-e municipal", ""},
    {"nfse/Agili_01-nfse.xml", "NFS-e municipal", ""},
    {"nfse-messages/Teste_99999_Exterior.xml", "mensagem EnviarLoteRpsEnvio", ""},
    {"nfse-messages/retorno_consultalote27025-5 NOTAS GERADAS.xml", "mensagem RetornoConsultaLote", ""},
};
// clang-format on

const std::string kCorpus = VX_CORPUS_DIR "/real-xml";

// The corpus lives beside the checkout (VX_CORPUS_DIR); a checkout without
// it skips the corpus cases, saying so, instead of failing them.
#define VX_NEED_CORPUS()                                                         \
  if (!std::filesystem::is_directory(kCorpus))                                   \
  GTEST_SKIP() << "no corpus at " << kCorpus << ": configure with -DVX_CORPUS_DIR=..."

void ListFiles(const std::string& dir, const std::string& rel, std::set<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  while (const dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(path, rel + name + "/", out);
    } else if (!(rel.empty() && name == "SOURCES.tsv")) {
      out->insert(rel + name);
    }
  }
  closedir(d);
}

TEST(Corpus, EveryFileHasAnExpectedVerdict) {
  VX_NEED_CORPUS();
  std::set<std::string> files;
  ListFiles(kCorpus, "", &files);
  std::set<std::string> listed;
  for (const Expected& e : kExpected) {
    EXPECT_TRUE(listed.insert(e.path).second) << "listed twice: " << e.path;
  }
  for (const std::string& f : files) EXPECT_TRUE(listed.count(f)) << "not in the table: " << f;
  for (const std::string& f : listed)
    EXPECT_TRUE(files.count(f)) << "missing from the corpus: " << f;
}

TEST(Corpus, VerdictsMatchTheTable) {
  VX_NEED_CORPUS();
  for (const Expected& e : kExpected) {
    Result<std::string> head = readHead(kCorpus + "/" + e.path, kHeadSize);
    ASSERT_TRUE(head.has_value()) << e.path << ": " << head.error().message();
    Classification got = ClassifyXML(*head);
    EXPECT_EQ(got.category, e.category) << e.path;
    EXPECT_EQ(got.label, e.label) << e.path;
  }
}

TEST(Corpus, KindsAndKeysMatchTheTable) {
  VX_NEED_CORPUS();
  std::set<std::string> listed;
  for (const Expected& e : kExpected) listed.insert(e.path);
  std::set<std::string> kinds;
  for (const ExpectedKind& e : kKinds) {
    EXPECT_TRUE(kinds.insert(e.path).second) << "listed twice: " << e.path;
    Result<std::string> head = readHead(kCorpus + "/" + e.path, kHeadSize);
    ASSERT_TRUE(head.has_value()) << e.path << ": " << head.error().message();
    DocInfo got = DetectDocKind(*head);
    EXPECT_EQ(got.Label(), e.label) << e.path;
    EXPECT_EQ(got.key, e.key) << e.path;
  }
  EXPECT_EQ(kinds, listed) << "the kind table and the verdict table name other files";
}

// The kind is read beside the verdict and never changes it: a scan of the
// corpus queues the same files, in the same order, with the same counters,
// whether a report asks for the kind of every file or not, and exactly the
// files that ClassifyXML keeps.
TEST(Corpus, TheReportChangesNoVerdict) {
  VX_NEED_CORPUS();
  struct Scanned {
    std::vector<std::string> queued;
    std::vector<int64_t> counters;
  };
  auto scan = [](RunReport* report) {
    scantest::ScanRig p(kCorpus, report);
    BoundedQueue<QueuedFile> queue(100000);
    p.ScanInto(queue);
    Scanned s;
    while (std::optional<QueuedFile> path = queue.Take()) s.queued.push_back(path->path);
    const PipelineProgress progress = p.Snapshot();
    const IgnoredBreakdown ignored = p.Ignored();
    s.counters = {progress.ScannedXMLs, progress.ValidFound, progress.IgnoredFound,
                  ignored.Messages,     ignored.Other,       ignored.Empty,
                  ignored.Unreadable};
    return s;
  };
  char tmpl[] = "/tmp/vx-corpus-report-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  Result<std::unique_ptr<RunReport>> report = RunReport::Create(dir + "/r.csv", kCorpus);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  const Scanned with = scan(report->get());
  const Scanned without = scan(nullptr);
  EXPECT_EQ(with.queued, without.queued);
  EXPECT_EQ(with.counters, without.counters);
  EXPECT_EQ((*report)->pendingPeak(), with.queued.size());

  std::vector<std::string> kept;
  for (const Expected& e : kExpected) {
    if (e.category == CategoryDocument) kept.push_back(kCorpus + "/" + e.path);
  }
  std::vector<std::string> queued = with.queued;
  std::sort(kept.begin(), kept.end());
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, kept);
  report->reset();
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace vx
